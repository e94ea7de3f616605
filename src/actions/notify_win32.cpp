#include "actions/actions.h"
#include "actions/desktop.h"
#include "actions/process.h"

namespace pellora::actions {

bool show_notification(std::string_view title, std::string_view text) {
  const std::string script =
      "[Windows.UI.Notifications.ToastNotificationManager, Windows.UI.Notifications, "
      "ContentType = WindowsRuntime] | Out-Null;"
      "$t=[Windows.UI.Notifications.ToastNotificationManager]::GetTemplateContent("
      "[Windows.UI.Notifications.ToastTemplateType]::ToastText02);"
      "$x=$t.GetElementsByTagName('text');"
      "$x.Item(0).AppendChild($t.CreateTextNode('" +
      _ps(title) +
      "')) | Out-Null;"
      "$x.Item(1).AppendChild($t.CreateTextNode('" +
      _ps(text) +
      "')) | Out-Null;"
      "[Windows.UI.Notifications.ToastNotificationManager]::CreateToastNotifier('Pellora').Show("
      "[Windows.UI.Notifications.ToastNotification]::new($t))";
  return run_program({"powershell", "-NoProfile", "-Command", script}) == 0;
}

}  // namespace pellora::actions
