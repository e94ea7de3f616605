#include "actions/desktop.h"
#include "actions/process.h"

namespace pellora::actions {

bool show_notification(std::string_view title, std::string_view text) {
  const std::optional<std::filesystem::path> sender = find_program("notify-send");
  return sender && run_program({sender->string(), "-a", "Pellora", std::string(title),
                                std::string(text)}) == 0;
}

}  // namespace pellora::actions
