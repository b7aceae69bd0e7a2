/*
 * Keeps plug-in functions by kind and then name; a load looks up one kind, copies the matching
 * functions and calls each with the loader, whose context must be set beforehand.
 */
#include "platform/plugin/Loader.h"

#include <vector>

namespace Plugin {

// Built on the first call, so static initialisers elsewhere can register plug-ins in whatever
// order they run.
Registry& Registry::instance() {
  static Registry r;
  return r;
}

void Registry::pluginIs(Zel::String8 const& kind, Zel::Name const& name, PluginFn fn) {
  byKind_[kind][name] = std::move(fn);
}

// Removing a kind's last plug-in leaves an empty map behind, so plugins() then returns that map,
// not null.
void Registry::pluginDel(Zel::String8 const& kind, Zel::Name const& name) {
  auto it = byKind_.find(kind);
  if (it != byKind_.end()) it->second.erase(name);
}

void Registry::pluginDelAll() { byKind_.clear(); }

std::size_t Registry::pluginCount(Zel::String8 const& kind) const {
  auto it = byKind_.find(kind);
  return it == byKind_.end() ? 0 : it->second.size();
}

// Points into the live registry; pluginDelAll() leaves it dangling.
std::map<Zel::Name, PluginFn> const* Registry::plugins(Zel::String8 const& kind) const {
  auto it = byKind_.find(kind);
  return it == byKind_.end() ? nullptr : &it->second;
}

namespace Impl {

LoaderImpl::LoaderImpl(Zel::String8 text) : text_(std::move(text)) {}

LoaderImpl& LoaderImpl::defaultLoader() {
  static LoaderImpl l("default");
  return l;
}

U32 LoaderImpl::loadPlugins(Zel::String8 const& loaderText, Zel::String8 const& kind,
                            Zel::String8 const&, Zel::String8 const& name) {
  auto const* all = Registry::instance().plugins(kind);
  if (!all) return 0;
  // Copied first: a plug-in may register or remove plug-ins while it runs.
  std::vector<PluginFn> run;
  for (auto const& [n, fn] : *all) {
    if (name.empty() || n.string() == name) run.push_back(fn);
  }
  loadingAs_ = loaderText;
  // A plug-in removed by an earlier one in the same load still runs and is counted.
  for (auto const& fn : run) fn(*this);
  loadingAs_.clear();
  return static_cast<U32>(run.size());
}

}  // namespace Impl
}  // namespace Plugin
