/*
 * Supplies the takeover context's factory and type, and forwards to the process-wide loader that
 * carries it to the plug-ins.
 */
#include "platform/plugin/SsoSwitchoverPluginContext.h"

#include "platform/zel/Type.h"

namespace TolvaneAgent {

namespace {
Zel::TypeRegistration const ssoSwitchoverPluginContextType(
    "TolvaneAgent::SsoSwitchoverPluginContext");
}

SsoSwitchoverPluginContext::SsoSwitchoverPluginContext() = default;
SsoSwitchoverPluginContext::~SsoSwitchoverPluginContext() = default;

Zel::Ptr<SsoSwitchoverPluginContext> SsoSwitchoverPluginContext::SsoSwitchoverPluginContextIs() {
  // Calling new inside a member reaches the protected constructor, and the result goes straight
  // into a counted pointer.
  return Zel::Ptr<SsoSwitchoverPluginContext>(new SsoSwitchoverPluginContext);
}

Zel::Type const* SsoSwitchoverPluginContext::fwkType() const {
  return ssoSwitchoverPluginContextType.type();
}

Plugin::Impl::LoaderImpl& DefaultPluginLoader() {
  return Plugin::Impl::LoaderImpl::defaultLoader();
}

}  // namespace TolvaneAgent
