#pragma once

// Read first by every source that clang compiles (the top-level CMakeLists.txt passes it with
// -include); g++ never reads it.
//
// libstdc++ 12's std::stable_sort, std::stable_partition and std::inplace_merge take their
// scratch space from std::get_temporary_buffer, which C++17 deprecates, and clang 18 and later
// report that use inside the library against each of the project's calls of those algorithms.
// Where the report points, into the library's bits/stl_tempbuf.h, only the state of the warning
// when that header is read counts, so it is read here first with the warning off. The headers
// it includes are read before the warning goes off, so that they are not read silenced too:
// the algorithms' comparisons live in them, and a deprecated operator a std::sort reaches is
// still reported, as is any deprecated name the project itself uses. Later libstdc++ releases
// silence the use themselves.

#if defined(__clang__) && __has_include(<bits/stl_tempbuf.h>)
#include <bits/stl_algobase.h>
#include <bits/stl_construct.h>
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
#include <bits/stl_tempbuf.h>
#pragma clang diagnostic pop
#endif
