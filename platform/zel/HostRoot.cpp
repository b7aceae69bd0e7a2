/*
 * Maps absolute host paths to paths under one process-wide root, telling one callback under "/"
 * and another under a moved root. Root and callbacks are function-local statics, so they exist on
 * first use, even during static initialisation.
 */
#include "platform/zel/HostRoot.h"

#include <utility>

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

std::function<void(String8 const&)>& reached() {
  static std::function<void(String8 const&)> r;
  return r;
}

}  // namespace

String8 const& hostRoot() { return rootText(); }

void hostRootIs(String8 const& root) { rootText() = root.empty() ? "/" : root; }

void realHostPathObserverIs(std::function<void(String8 const& path)> o) {
  observer() = std::move(o);
}

// Handing back the old callback lets a caller reinstate it later.
std::function<void(String8 const&)> hostPathReachedIs(std::function<void(String8 const&)> r) {
  return std::exchange(reached(), std::move(r));
}

String8 hostPath(String8 const& absolutePath) {
  String8 const& root = hostRoot();
  if (root == "/") {
    if (observer()) observer()(absolutePath);
    return absolutePath;
  }
  // Built in one buffer of its final size.
  std::size_t const rootSize = root.back() == '/' ? root.size() - 1 : root.size();
  // Exactly one slash joins the parts: "/tmp/r/" and "etc/x" give rootSize 6, slash true and
  // "/tmp/r/etc/x".
  bool const slash = absolutePath.empty() || absolutePath.front() != '/';
  String8 out;
  out.reserve(rootSize + (slash ? 1 : 0) + absolutePath.size());
  out.append(root, 0, rootSize);
  if (slash) out += '/';
  out += absolutePath;
  if (reached()) reached()(absolutePath);
  return out;
}

}  // namespace Zel
