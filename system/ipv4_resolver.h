#pragma once

#include <memory>
#include <string>

#include "system/dispatcher.h"
#include "system/ipv4_address.h"
#include "system/name_lookups.h"

namespace System {

// Resolves a host name to one of its IPv4 addresses, picked at random so that repeated
// connections spread over them. A name is looked up on a thread of its own (NameLookups) while
// the calling context waits like for any other operation: other contexts of the dispatcher run
// meanwhile, and interrupting the context abandons the lookup. An address literal is read at once.
// Not thread-safe: used only by the dispatcher's thread.
class Ipv4Resolver {
  public:
    // `lookups` may be shared with resolvers on other dispatchers (other threads), so that they
    // join each other's lookups of the same name; by default the resolver has its own.
    explicit Ipv4Resolver(Dispatcher& dispatcher,
                          std::shared_ptr<NameLookups> lookups = std::make_shared<NameLookups>())
        : dispatcher(dispatcher), lookups(std::move(lookups)) {}

    // Throws InterruptedException when the context is interrupted before the name is resolved,
    // std::runtime_error "name HOST not found (no IPv4 address known for it)" when the name is
    // not known, or "name lookup of HOST failed: REASON" when the lookup fails otherwise.
    Ipv4Address resolve(const std::string& host);

  private:
    Dispatcher& dispatcher;
    std::shared_ptr<NameLookups> lookups;
};

}  // namespace System
