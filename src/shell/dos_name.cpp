/*
 * Splits a path at each "\" and holds every component to the 8.3 lengths; hostTakesName applies
 * that rule on a DOS host alone, and warnIfNotDosName reports a refusal without telling its
 * caller.
 */
#include "shell/dos_name.h"

namespace ql {
namespace {

constexpr size_t kMaxBaseLength = 8;
constexpr size_t kMaxExtensionLength = 3;

// The directory names "." and ".." are no file names with an extension.
bool isDosComponent(std::string_view component) {
  // Without this line ".." would split at its first dot, leaving the extension ".", and be
  // refused.
  if (component == "." || component == "..") return true;
  const size_t dot = component.find('.');
  if (dot == std::string_view::npos) return component.size() <= kMaxBaseLength;
  const std::string_view extension(component.data() + dot + 1, component.size() - dot - 1);
  // The split is at the first dot, so a further one lands in the extension: "a.b.c" gives "b.c",
  // short enough but refused for its dot.
  return dot <= kMaxBaseLength && extension.size() <= kMaxExtensionLength &&
         extension.find('.') == std::string_view::npos;
}

}  // namespace

bool isDosName(std::string_view path) {
  for (;;) {
    const size_t separator = path.find('\\');
    const size_t length = separator == std::string_view::npos ? path.size() : separator;
    if (!isDosComponent(std::string_view(path.data(), length))) return false;
    if (separator == std::string_view::npos) return true;
    path.remove_prefix(separator + 1);
  }
}

bool hostTakesName(const Platform& platform, std::string_view path) {
  return platform.hostKind() != HostKind::Dos || isDosName(path);
}

void warnIfNotDosName(ConsoleWriter& console, const Platform& platform, std::string_view name) {
  if (!hostTakesName(platform, name)) console.reportMessage(msg::NotDosFilenames);
}

}  // namespace ql
