#include "rozoriz/manager/services/services.h"

namespace pexo::manager::services {

namespace {

class UnchangedNode final : public ErrorNode {
 public:
  explicit UnchangedNode(Status cause) : cause_(std::move(cause)) {}
  static constexpr ErrorKind kKind{"state-unchanged"};
  std::string Text() const override { return cause_.text(); }
  std::vector<Status> Causes() const override { return {cause_}; }
  const ErrorKind* Kind() const override { return &kKind; }

 private:
  Status cause_;
};

}  // namespace

Status UnchangedStateRefusal(Status cause) {
  if (cause.ok()) return cause;
  return Status(std::make_shared<UnchangedNode>(std::move(cause)));
}

bool StateLeftUnchanged(const Status& status) { return FindIn<UnchangedNode>(status) != nullptr; }


Status OperationUnavailable(std::string_view operation) {
  return OperationError(std::string(kOperationUnavailableCode),
                        "Operazione non ancora disponibile in questa versione del Manager: " + std::string(operation),
                        Error(std::string(operation) + " is not available in this build"));
}

}  // namespace pexo::manager::services
