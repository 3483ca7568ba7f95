/*
 * Decodes fault switches from JSON and looks them up by action; empty text or an unlisted action
 * yields default values, which mean normal behaviour.
 */
#include "tools/pexo-rozoriz/faults.h"

namespace pexo::standin {

ActionFault Faults::For(std::string_view action) const {
  auto it = actions.find(std::string(action));
  return it == actions.end() ? ActionFault{} : it->second;
}

Result<Faults> ParseFaults(std::string_view text) {
  if (text.empty()) return Faults{};
  Faults faults;
  Status st = json::strictJSON(text, faults);
  if (!st.ok()) return Annotate("stand-in fault switches", st);
  return faults;
}

}  // namespace pexo::standin
