// Tracked operations: created before the work starts so the client can poll them by identifier,
// updated with each progress phase and notice, finished once with the work's result. The stored
// record and the in-memory activity each get a copy; a failed save never fails the work.
#include "internal/controlapi/server/operations.h"

#include <algorithm>

#include "internal/base/files.h"
#include "internal/controlapi/server/jsonio.h"
#include "internal/controlapi/server/server.h"
#include "internal/gateway/gateway.h"

namespace nimbrel::controlapi {

std::string operationGatewayState(const Operation& op) {
  std::string state;
  if (op.Kind == "start") state = "starting";
  else if (op.Kind == "stop") state = "stopping";
  else if (op.Kind == "reload") state = "reloading";
  else if (op.Kind == "restart-mihomo") state = "recovering";
  else if (op.Kind == "apply-profile" || op.Kind == "apply-tailscale") state = "changing";
  else return "";
  if (op.Phase == "rolling_back" || op.Phase == "restoring_config") return "rolling_back";
  return state;
}

void gatewayActivity::update(const Operation& op) {
  std::lock_guard lock(mu_);
  if (op.State == "running") {
    if (!active_.contains(op.ID)) ++generation_;
    Operation copy = op;
    copy.Notices.clear();
    active_.insert_or_assign(op.ID, std::move(copy));
  } else if (active_.erase(op.ID) > 0) {
    ++generation_;
  }
}

std::function<void()> gatewayActivity::beginPolicyWorkspace() {
  {
    std::lock_guard lock(mu_);
    ++policyWorkspaces_;
    ++generation_;
  }
  return [this] {
    std::lock_guard lock(mu_);
    --policyWorkspaces_;
    ++generation_;
  };
}

gatewayActivitySnapshot gatewayActivity::snapshot() const {
  std::lock_guard lock(mu_);
  gatewayActivitySnapshot snap;
  snap.generation = generation_;
  snap.known = !active_.empty() || policyWorkspaces_ > 0;
  for (const auto& [id, op] : active_) {
    if (operationGatewayState(op).empty()) continue;
    if (!snap.operation || op.CreatedAt > snap.operation->CreatedAt) snap.operation = op;
  }
  return snap;
}

uint64_t gatewayActivity::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

Server::BegunOperation Server::beginRequestOperation(ResponseWriter& w, Request& r, std::string_view kind) {
  std::string id(r.Header.Get("X-Nimbrel-Operation-ID"));
  if (id.empty()) {
    auto made = randomToken(12);
    if (!made) {
      writeError(w, 500, "operation_failed", made.error().Message());
      return {};
    }
    id = *made;
  }
  if (!validOperationID(id)) {
    writeError(w, 400, "invalid_operation_id", "invalid operation id");
    return {};
  }
  auto op = std::make_shared<Operation>(newOperation(id, std::string(kind)));
  if (base::Status st = store->CreateOperation(*op); !st) {
    writeError(w, base::Is(st.error(), errOperationExists()) ? 409 : 500, "operation_failed", st.error().Message());
    return {};
  }
  activity.update(*op);
  w.Header().Set("X-Nimbrel-Operation-ID", id);
  return {observeOperation(r.Ctx, op), op, true};
}

base::Context Server::observeOperation(const base::Context& ctx, std::shared_ptr<Operation> op) {
  return gateway::WithProgress(ctx, [this, op](const gateway::Progress& p) {
    if (op->State != "running") return;
    base::Time t = base::Now();
    bool changed = false;
    if (!p.Phase.empty() && p.Phase != op->Phase) {
      op->Phase = p.Phase;
      op->PhaseStartedAt = t;
      changed = true;
    }
    if (!p.Notice.empty() && std::find(op->Notices.begin(), op->Notices.end(), p.Notice) == op->Notices.end()) {
      op->Notices.push_back(p.Notice);
      changed = true;
    }
    if (!changed) return;
    op->UpdatedAt = t;
    activity.update(*op);
    // The next change or the completion writes the record again.
    (void)store->SaveOperation(*op);
  });
}

void Server::finishOperation(Operation& op, const base::Error& err) {
  op.UpdatedAt = base::Now();
  op.State = "succeeded";
  if (err) {
    op.State = "failed";
    op.Error = err.Message();
  }
  (void)store->SaveOperation(op);
  activity.update(op);
}

void Server::handleOperation(ResponseWriter& w, Request& r) {
  auto op = store->OperationJSON(r.PathValue("id"));
  if (!op) {
    if (base::IsNotExist(op.error())) {
      writeError(w, 404, "operation_not_found", "operation not found");
    } else {
      writeError(w, 400, "operation_invalid", op.error().Message());
    }
    return;
  }
  writeJSONLine(w, 200, *op);
}

void Server::handleOperations(ResponseWriter& w, Request&) {
  auto ops = store->Operations(50);
  if (!ops) {
    writeError(w, 500, "operations_read_failed", ops.error().Message());
    return;
  }
  base::Json list = base::Json::array();
  for (const Operation& op : *ops) list.push_back(ToJson(op));
  base::Json body = base::Json::object();
  body["operations"] = std::move(list);
  body["schema_version"] = 1;
  writeJSON(w, 200, body);
}

}  // namespace nimbrel::controlapi
