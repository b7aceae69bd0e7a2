// The plug-in loader: plug-ins are registered in-process by kind (nothing is loaded from
// disk); loading a kind runs each of its plug-ins, in name order, with the loader, whose
// context (a plain pointer the caller sets) carries the plug-ins' input and result.
//
// TYPICAL USAGE
//   Plugin::Registry::instance().pluginIs("PlxPlugin", "dmaAbort",
//       [](Plugin::Impl::LoaderImpl& l) { auto* c = dynamic_cast<MyContext*>(l.context()); ... });
//   Plugin::Impl::LoaderImpl& l = Plugin::Impl::LoaderImpl::defaultLoader();
//   l.contextIs(ctx.ptr());
//   l.loadPlugins(l.text(), "PlxPlugin", "", "");
#pragma once

#include <functional>
#include <map>

#include "platform/zel/Ptr.h"
#include "platform/zel/Types.h"

namespace Plugin {

namespace Impl {
class LoaderImpl;
}

using PluginFn = std::function<void(Impl::LoaderImpl&)>;

// The process's plug-ins, by kind and name.
class Registry {
 public:
  static Registry& instance();
  // Registers or replaces a plug-in.
  void pluginIs(Zel::String8 const& kind, Zel::Name const& name, PluginFn fn);
  void pluginDel(Zel::String8 const& kind, Zel::Name const& name);
  void pluginDelAll();
  std::size_t pluginCount(Zel::String8 const& kind) const;
  std::map<Zel::Name, PluginFn> const* plugins(Zel::String8 const& kind) const;

 private:
  std::map<Zel::String8, std::map<Zel::Name, PluginFn>> byKind_;
};

namespace Impl {

class LoaderImpl {
 public:
  explicit LoaderImpl(Zel::String8 text);

  // The process-wide default loader (text "default").
  static LoaderImpl& defaultLoader();

  Zel::String8 const& text() const { return text_; }
  // The context handed to the plug-ins; not counted, valid only while the caller holds it.
  Zel::PtrInterface* context() const { return context_; }
  void contextIs(Zel::PtrInterface* context) { context_ = context; }

  // Runs the plug-ins of kind with this loader, synchronously, in name order; returns how
  // many ran. directory is not used (nothing comes from disk); a non-empty name runs only
  // the plug-in of that name. loaderText names the loader for the plug-ins.
  U32 loadPlugins(Zel::String8 const& loaderText, Zel::String8 const& kind,
                  Zel::String8 const& directory, Zel::String8 const& name);
  Zel::String8 const& loadingAs() const { return loadingAs_; }

 private:
  Zel::String8 text_;
  Zel::PtrInterface* context_ = nullptr;
  Zel::String8 loadingAs_;
};

}  // namespace Impl
}  // namespace Plugin
