"""Unicode's identifier standards as the ICU on this machine answers them, read through ctypes,
so that a test can say what a word must hold without restating the engine: which characters
UAX #31 takes into identifiers (XID_Start, XID_Continue), which of them UTS #39 allows
(Identifier_Status Allowed: ICU's recommended and inclusion sets), and whether letters mix
scripts beyond UTS #39's moderately restrictive level (ICU's spoof checker), and which numbering
system each decimal digit belongs to (UTS #39's mixed-number detection)."""

import ctypes
import ctypes.util
import functools
import re

ALPHABETIC = 0
XID_CONTINUE = 32
XID_START = 33
DECIMAL_DIGIT_NUMBER = 9
RESTRICTION_LEVEL_CHECK = 16
MODERATELY_RESTRICTIVE = 0x40000000


def _library(name):
    path = ctypes.util.find_library(name)
    if path is None:
        raise OSError(f"ICU's {name} library is not installed")
    return ctypes.CDLL(path), re.search(r"\.so\.(\d+)", path)


def _function(library, version, name, restype, *argtypes):
    """An ICU function, by its name with the library's version suffix where it has one."""
    for symbol in ([f"{name}_{version.group(1)}"] if version else []) + [name]:
        try:
            function = getattr(library, symbol)
        except AttributeError:
            continue
        function.restype, function.argtypes = restype, list(argtypes)
        return function
    raise OSError(f"ICU has no {name}")


_uc, _uc_version = _library("icuuc")
_i18n, _i18n_version = _library("icui18n")
_has_property = _function(_uc, _uc_version, "u_hasBinaryProperty", ctypes.c_int8, ctypes.c_int32,
                          ctypes.c_int)
_char_type = _function(_uc, _uc_version, "u_charType", ctypes.c_int8, ctypes.c_int32)
_digit_value = _function(_uc, _uc_version, "u_charDigitValue", ctypes.c_int32, ctypes.c_int32)
_set_contains = _function(_uc, _uc_version, "uset_contains", ctypes.c_int8, ctypes.c_void_p,
                          ctypes.c_int32)
_status = ctypes.c_int(0)
_recommended = _function(_i18n, _i18n_version, "uspoof_getRecommendedSet", ctypes.c_void_p,
                         ctypes.POINTER(ctypes.c_int))(ctypes.byref(_status))
_inclusion = _function(_i18n, _i18n_version, "uspoof_getInclusionSet", ctypes.c_void_p,
                       ctypes.POINTER(ctypes.c_int))(ctypes.byref(_status))
_checker = _function(_i18n, _i18n_version, "uspoof_open", ctypes.c_void_p,
                     ctypes.POINTER(ctypes.c_int))(ctypes.byref(_status))
_function(_i18n, _i18n_version, "uspoof_setRestrictionLevel", None, ctypes.c_void_p,
          ctypes.c_int)(_checker, MODERATELY_RESTRICTIVE)
_function(_i18n, _i18n_version, "uspoof_setChecks", None, ctypes.c_void_p, ctypes.c_int32,
          ctypes.POINTER(ctypes.c_int))(_checker, RESTRICTION_LEVEL_CHECK, ctypes.byref(_status))
_check = _function(_i18n, _i18n_version, "uspoof_check2UTF8", ctypes.c_int32, ctypes.c_void_p,
                   ctypes.c_char_p, ctypes.c_int32, ctypes.c_void_p, ctypes.POINTER(ctypes.c_int))
if _status.value > 0:
    raise OSError(f"ICU's spoof checker failed: error {_status.value}")


def is_alphabetic(character):
    return bool(_has_property(ord(character), ALPHABETIC))


def is_xid_continue(character):
    return bool(_has_property(ord(character), XID_CONTINUE))


def is_allowed(character):
    """UTS #39's Identifier_Status Allowed."""
    return bool(_set_contains(_recommended, ord(character)) or
                _set_contains(_inclusion, ord(character)))


@functools.lru_cache(maxsize=None)
def is_letter(character):
    """A character a word may hold after its first: XID_Continue and allowed."""
    return is_xid_continue(character) and is_allowed(character)


@functools.lru_cache(maxsize=None)
def starts_name(character):
    return character == "_" or (bool(_has_property(ord(character), XID_START)) and
                                is_allowed(character))


def starts_run(character):
    """What may begin a run of letters in a value: what begins a name, or a digit."""
    return starts_name(character) or (_char_type(ord(character)) == DECIMAL_DIGIT_NUMBER and
                                      is_letter(character))


def is_currency_sign(character):
    return _char_type(ord(character)) == 25  # U_CURRENCY_SYMBOL


def mixes_scripts(letters):
    """Whether `letters` go beyond UTS #39's moderately restrictive level."""
    status = ctypes.c_int(0)
    encoded = letters.encode()
    failed = _check(_checker, encoded, len(encoded), None, ctypes.byref(status))
    assert status.value <= 0, status.value
    return bool(failed & RESTRICTION_LEVEL_CHECK)


def refused_letters():
    """Every code point a reader could take for a letter that no word holds: Alphabetic or
    XID_Continue, but not an identifier character the standards allow."""
    return [chr(c) for c in range(0x110000)
            if not 0xD800 <= c <= 0xDFFF
            and (_has_property(c, ALPHABETIC) or _has_property(c, XID_CONTINUE))
            and not (_has_property(c, XID_CONTINUE) and is_allowed(chr(c)))]


def digit_zero(character):
    """The zero of the numbering system of a decimal digit (general category Nd), or None: each
    system's ten digits stand in a row, zero first."""
    if _char_type(ord(character)) != DECIMAL_DIGIT_NUMBER:
        return None
    return chr(ord(character) - _digit_value(ord(character)))


def mixes_digits(word):
    """Whether the decimal digits of `word` come from more than one numbering system."""
    return len({zero for zero in map(digit_zero, word) if zero is not None}) > 1


def numbering_systems():
    """Every numbering system of the standard, as the list of its ten digits, in code point
    order."""
    systems = {}
    for c in range(0x110000):
        if not 0xD800 <= c <= 0xDFFF and digit_zero(chr(c)) is not None:
            systems.setdefault(digit_zero(chr(c)), []).append(chr(c))
    return list(systems.values())
