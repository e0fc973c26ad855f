// The VAULT statement: the attached vault, asked on behalf of the router's identity.
//
// The vault slot is tested before the identity, so a router without a vault says so even to a
// caller who has not named itself. Every operand is converted, in the statement's order,
// before the vault is asked anything; VAULT DELETE passes the destructive-operation guard
// first. The router's identity is the requester of every vault call.

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "query_router/destructive_guard.hpp"
#include "query_router/query_router.hpp"
#include "query_router/statements/expr_convert.hpp"
#include "query_router/statements/statements.hpp"
#include "quorvel_parser/ast.hpp"
#include "tensor_vault/vault.hpp"

namespace quorvel::query_router {
namespace {

namespace qp = quorvel_parser;
using platform::fail;
using tensor_checkpoint::DestructiveOp;

constexpr std::string_view kVaultNotInitialized = "Vault not initialized";
constexpr std::string_view kDeleteCommand = "VAULT DELETE '{}'";
constexpr std::string_view kDeleteSample = "secret key: {}";
constexpr std::string_view kAllNames = "*";

// A vault call's outcome as the statement's answer: its error with the vault's text.
template <typename T>
Result<T> vault_answer(tensor_vault::Result<T> outcome) {
  if (!outcome) return fail(RouterError::vault_error(outcome.error().message()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*outcome);
  }
}

Result<QueryResult> empty_after(tensor_vault::Result<void> outcome) {
  QUORVEL_RETURN_IF_ERROR(vault_answer(std::move(outcome)));
  return QueryResult::empty();
}

}  // namespace

Result<QueryResult> run_vault(const QueryRouter& router, const qp::VaultOp& op) {
  if (!router.vault()) return fail(RouterError::vault_error(std::string(kVaultNotInitialized)));
  if (!identified(router)) return fail(RouterError::authentication_required());
  tensor_vault::Vault& vault = *router.vault();
  const std::string& identity = *router.identity();
  return std::visit(
      [&](const auto& operation) -> Result<QueryResult> {
        using Op = std::decay_t<decltype(operation)>;
        if constexpr (std::is_same_v<Op, qp::VaultOp::Set>) {
          QUORVEL_ASSIGN_OR_RETURN(std::string key, eval_string_expr(operation.key));
          QUORVEL_ASSIGN_OR_RETURN(std::string value, eval_string_expr(operation.value));
          return empty_after(vault.set(identity, key, value));
        } else if constexpr (std::is_same_v<Op, qp::VaultOp::Get>) {
          QUORVEL_ASSIGN_OR_RETURN(std::string key, eval_string_expr(operation.key));
          QUORVEL_ASSIGN_OR_RETURN(std::string secret, vault_answer(vault.get(identity, key)));
          return QueryResult::value(std::move(secret));
        } else if constexpr (std::is_same_v<Op, qp::VaultOp::Delete>) {
          QUORVEL_ASSIGN_OR_RETURN(std::string key, eval_string_expr(operation.key));
          QUORVEL_RETURN_IF_ERROR(guard_destructive_op(router, [&] {
            return DestructivePreview{fmt::format(kDeleteCommand, key),
                                      DestructiveOp{DestructiveOp::VaultDelete{key}},
                                      {fmt::format(kDeleteSample, key)}};
          }));
          return empty_after(vault.remove(identity, key));
        } else if constexpr (std::is_same_v<Op, qp::VaultOp::List>) {
          std::string pattern(kAllNames);
          if (operation.pattern) {
            QUORVEL_ASSIGN_OR_RETURN(pattern, eval_string_expr(*operation.pattern));
          }
          QUORVEL_ASSIGN_OR_RETURN(std::vector<std::string> names,
                                   vault_answer(vault.list(identity, pattern)));
          return QueryResult::value(fmt::format("{}", fmt::join(names, "\n")));
        } else if constexpr (std::is_same_v<Op, qp::VaultOp::Rotate>) {
          QUORVEL_ASSIGN_OR_RETURN(std::string key, eval_string_expr(operation.key));
          QUORVEL_ASSIGN_OR_RETURN(std::string value, eval_string_expr(operation.new_value));
          return empty_after(vault.rotate(identity, key, value));
        } else {
          // GRANT and REVOKE: entity ON key.
          QUORVEL_ASSIGN_OR_RETURN(std::string entity, eval_string_expr(operation.entity));
          QUORVEL_ASSIGN_OR_RETURN(std::string key, eval_string_expr(operation.key));
          if constexpr (std::is_same_v<Op, qp::VaultOp::Grant>) {
            return empty_after(vault.grant(identity, entity, key));
          } else {
            return empty_after(vault.revoke(identity, entity, key));
          }
        }
      },
      op.value);
}

bool operation_writes(const qp::VaultOp& op) {
  return !std::holds_alternative<qp::VaultOp::Get>(op.value) &&
         !std::holds_alternative<qp::VaultOp::List>(op.value);
}

}  // namespace quorvel::query_router
