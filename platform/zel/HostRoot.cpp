#include "platform/zel/HostRoot.h"

namespace Zel {

namespace {

String8& rootText() {
  static String8 root("/");
  return root;
}

std::function<void(String8 const&)>& observer() {
  static std::function<void(String8 const&)> o;
  return o;
}

}  // namespace

String8 const& hostRoot() { return rootText(); }

void hostRootIs(String8 const& root) { rootText() = root.empty() ? "/" : root; }

void realHostPathObserverIs(std::function<void(String8 const& path)> o) {
  observer() = std::move(o);
}

String8 hostPath(String8 const& absolutePath) {
  String8 const& root = hostRoot();
  if (root == "/") {
    if (observer()) observer()(absolutePath);
    return absolutePath;
  }
  String8 out = root;
  if (out.back() == '/') out.pop_back();
  if (absolutePath.empty() || absolutePath.front() != '/') out += '/';
  return out + absolutePath;
}

}  // namespace Zel
