#include "query_router/results/result_binary.hpp"

#include <map>
#include <string>
#include <utility>

#include "binary_codec/binary_codec.hpp"
#include "query_router/results/result_fields.hpp"
#include "relational_engine/codec_shapes.hpp"
#include "tensor_unified/item_shapes.hpp"

namespace quorvel::query_router::shapes {

// Views and builders of the kinds and records that the layout writes as something else: a
// union as its payload, a single field alone.
inline const std::string& tx_id(const ChainResult::TransactionBegun& v) { return v.tx_id; }
inline ChainResult::TransactionBegun make_begun(std::string&& id) { return {std::move(id)}; }
inline std::uint64_t to_height(const ChainResult::RolledBack& v) { return v.to_height; }
inline ChainResult::RolledBack make_rolled_back(std::uint64_t&& h) { return {h}; }
inline const std::map<std::string, BindingValue>& bindings(const PatternMatchBinding& v) {
  return v.bindings;
}
inline PatternMatchBinding make_binding(std::map<std::string, BindingValue>&& b) {
  return {std::move(b)};
}

template <typename T>
const typename T::Payload& payload_of(const T& value) {
  return value.payload();
}
template <typename T>
T from_payload(typename T::Payload&& payload) {
  return T(std::move(payload));
}

}  // namespace quorvel::query_router::shapes

namespace quorvel::binary_codec {

namespace qr = quorvel::query_router;
namespace qs = quorvel::query_router::shapes;

template <typename T>
using ViaPayload = Via<T, typename T::Payload, &qs::payload_of<T>, &qs::from_payload<T>>;

// Every record is the tuple of its fields in declaration order, as its field list gives them;
// the records with a single field that the layout writes alone are specialised below.
template <typename T, std::size_t... I>
Fields<std::get<I>(qr::fields::RecordSpec<T>::kMembers)...> record_fields(
    std::index_sequence<I...>);

template <qr::fields::Record T>
struct Shape<T> : decltype(record_fields<T>(
                      std::make_index_sequence<qr::fields::RecordSpec<T>::kFields.size()>{})) {};

template <>
struct Shape<qr::ChainTransactionBegun>
    : Via<qr::ChainTransactionBegun, std::string, &qs::tx_id, &qs::make_begun> {};
template <>
struct Shape<qr::ChainRolledBack>
    : Via<qr::ChainRolledBack, std::uint64_t, &qs::to_height, &qs::make_rolled_back> {};
template <>
struct Shape<qr::PatternMatchBinding>
    : Via<qr::PatternMatchBinding, std::map<std::string, qr::BindingValue>, &qs::bindings,
          &qs::make_binding> {};
template <>
struct Shape<qr::CentralityType> : UnitEnum<qr::CentralityType, 3> {};
template <>
struct Shape<qr::ChainResult> : ViaPayload<qr::ChainResult> {};
template <>
struct Shape<qr::AggregateResultValue> : ViaPayload<qr::AggregateResultValue> {};
template <>
struct Shape<qr::BindingValue> : ViaPayload<qr::BindingValue> {};
template <>
struct Shape<qr::QueryResult> : ViaPayload<qr::QueryResult> {};

}  // namespace quorvel::binary_codec

namespace quorvel::query_router {

platform::Result<QueryResult, binary_codec::CodecError> decode_result(
    std::span<const std::uint8_t> payload) {
  return binary_codec::decode<QueryResult>(payload);
}

platform::Result<std::vector<std::uint8_t>, binary_codec::CodecError> encode_result(
    const QueryResult& result) {
  return binary_codec::encode(result);
}

}  // namespace quorvel::query_router
