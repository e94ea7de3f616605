#include "actions/actions.h"
#include "actions/desktop.h"
#include "actions/process.h"

namespace pellora::actions {

bool show_notification(std::string_view title, std::string_view text) {
  const std::string script =
      "display notification \"" + _osa(text) + "\" with title \"" + _osa(title) + "\"";
  return run_program({"osascript", "-e", script}) == 0;
}

}  // namespace pellora::actions
