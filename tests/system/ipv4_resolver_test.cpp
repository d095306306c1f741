#include "system/ipv4_resolver.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "system/interrupted_exception.h"

namespace {

using System::Dispatcher;
using System::Ipv4Address;
using System::Ipv4Resolver;

TEST(Ipv4ResolverTest, ResolvesNamesAndLiteralsToHostOrderAddresses) {
    Dispatcher dispatcher;
    Ipv4Resolver resolver(dispatcher);
    EXPECT_EQ(resolver.resolve("127.0.0.1"), Ipv4Address(0x7f000001));
    EXPECT_EQ(resolver.resolve("10.20.30.40").getValue(), 0x0a141e28u);
    EXPECT_EQ(resolver.resolve("localhost"), Ipv4Address(0x7f000001));
    EXPECT_EQ(Ipv4Address(0x0a141e28).toDottedDecimal(), "10.20.30.40");
}

TEST(Ipv4ResolverTest, FailuresNameTheResolverCode) {
    Dispatcher dispatcher;
    Ipv4Resolver resolver(dispatcher);
    // "::1" is an IPv6-only name: the lookup is restricted to IPv4, so it fails.
    for (const std::string host : {"::1", "no-such-host.invalid"}) {
        try {
            resolver.resolve(host);
            FAIL() << host << " resolved";
        } catch (const std::runtime_error& error) {
            const std::string message = error.what();
            EXPECT_EQ(message.rfind("Ipv4Resolver::resolve, getaddrinfo failed, result=", 0), 0u)
                << message;
            EXPECT_NE(message.find(", ", 48), std::string::npos) << message;
        }
    }
}

TEST(Ipv4ResolverTest, AnInterruptedContextDoesNotResolve) {
    Dispatcher dispatcher;
    dispatcher.interrupt(dispatcher.currentContext());
    EXPECT_THROW(Ipv4Resolver(dispatcher).resolve("127.0.0.1"), System::InterruptedException);
}

}  // namespace
