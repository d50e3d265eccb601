// The notification center on the session bus, against the test notification
// service: authorization, the Notify call and its replacement, clicks, a
// refusing or vanishing service, and no bus at all.
#include "platform/linux/LinuxServices.h"

#include "tests/backend/BusTestSupport.h"
#include "tests/backend/LinuxLoopFixture.h"
#include "tests/support/Fixtures.h"
#include "tests/support/ScopedVariables.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::Error;
using platform::NotificationRequest;
using platform::NotificationResponse;
using platform::linux_backend::makeNotificationCenterDBus;
using platform::linux_backend::SessionBus;
using tolvix::testing::after;
using tolvix::testing::NotificationService;
using tolvix::testing::ScopedVariables;
using tolvix::testing::UpdateBody;
using tolvix::testing::updateRequest;

class RecordingDelegate final : public platform::UserNotificationCenterDelegate {
  public:
    void didReceiveNotificationResponse(platform::UserNotificationCenter&,
                                        const NotificationResponse& response,
                                        platform::OnceClosure completion) override {
        responses.push_back(response);
        std::move(completion)();
        if (auto then = onResponse) // a copy: it may replace itself
            then();
    }
    void willPresentNotification(platform::UserNotificationCenter&, const platform::Notification&,
                                 platform::OnceCallback<void(std::uint64_t)> completion) override {
        std::move(completion)(0);
    }
    std::vector<NotificationResponse> responses;
    std::function<void()> onResponse;
};

class NotificationCenterDBusTest : public tolvix::testing::LinuxLoopTest {
  protected:
    std::string logPath() const { return (directory.path() / "service.log").string(); }
    std::shared_ptr<platform::UserNotificationCenter> makeCenter() {
        return makeNotificationCenterDBus(SessionBus::open(environment->loop()));
    }

    struct Authorization {
        bool called = false;
        bool granted = false;
        std::optional<Error> error;
    };
    // Asks for authorization and runs the loop until the answer; also records
    // whether the answer came inside the call (it must not).
    Authorization authorize(platform::UserNotificationCenter& center, bool& synchronous) {
        Authorization result;
        EXPECT_TRUE(runLoop([&] {
            center.requestAuthorizationWithOptions(platform::AuthorizationOptionAlert |
                                                       platform::AuthorizationOptionSound,
                                                   [&](bool granted, std::optional<Error> error) {
                                                       result = {true, granted, std::move(error)};
                                                       stop();
                                                   });
            synchronous = result.called;
        }));
        return result;
    }

    tolvix::testing::TemporaryDirectory directory;
};

// Starting synchronous at true means only authorize() can make the EXPECT_FALSE pass, by writing
// false after the request returns.
TEST_F(NotificationCenterDBusTest, AuthorizationIsGrantedWhenTheServiceAnswers) {
    NotificationService service(logPath());
    ASSERT_TRUE(service.ready());
    auto center = makeCenter();
    bool synchronous = true;
    Authorization answer = authorize(*center, synchronous);
    EXPECT_FALSE(synchronous);
    EXPECT_TRUE(answer.called);
    EXPECT_TRUE(answer.granted);
    EXPECT_FALSE(answer.error);
    // The test service's exit status is 0 when it ends cleanly.
    EXPECT_EQ(service.stop(), 0) << "the service ends cleanly on SIGTERM";
}

// No NotificationService is started, so nothing owns the notification name on the bus.
TEST_F(NotificationCenterDBusTest, AuthorizationIsRefusedWithoutAServiceAndSaysWhy) {
    auto center = makeCenter();
    bool synchronous = true;
    Authorization answer = authorize(*center, synchronous);
    EXPECT_FALSE(synchronous);
    EXPECT_FALSE(answer.granted);
    ASSERT_TRUE(answer.error);
    // rfind(prefix, 0) == 0 is a starts-with check, because the text the bus adds after the error
    // name is not fixed.
    EXPECT_EQ(
        answer.error->localizedDescription().rfind("The notification service is not available "
                                                   "(org.freedesktop.DBus.Error.ServiceUnknown: ",
                                                   0),
        0u)
        << answer.error->localizedDescription();
}

TEST_F(NotificationCenterDBusTest, WithoutASessionBusEverythingFailsLaterWithTheReason) {
    // The directory exists but holds no bus socket, so the lookup through XDG_RUNTIME_DIR finds a
    // directory and then fails on the missing file.
    tolvix::testing::TemporaryDirectory emptyRuntimeDir;
    struct Case {
        const char* name;
        std::optional<std::string> address;
        std::optional<std::string> runtimeDir;
        std::string reason;
    };
    const Case cases[] = {
        {"no address at all", std::nullopt, std::nullopt,
         "no session bus: no bus address (DBUS_SESSION_BUS_ADDRESS unset, XDG_RUNTIME_DIR unset)"},
        {"no socket in the runtime directory", std::nullopt, emptyRuntimeDir.path().string(),
         "no session bus: No such file or directory (DBUS_SESSION_BUS_ADDRESS unset)"},
        {"an address without a socket", "unix:path=/nonexistent/tolvix/bus", std::nullopt,
         "no session bus: No such file or directory "
         "(DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/tolvix/bus)"},
    };
    // Every failed bus is kept past its loop iteration, so the first one, made with both variables
    // unset, can be handed to a center afterwards.
    std::vector<std::shared_ptr<SessionBus>> buses;
    for (const Case& c : cases) {
        // A nullopt value unsets the variable for this iteration only, and the end of the scope
        // restores it. In each case, open() still returns a SessionBus object, holding a null
        // bus() and the error.
        ScopedVariables variables{{"DBUS_SESSION_BUS_ADDRESS", c.address},
                                  {"XDG_RUNTIME_DIR", c.runtimeDir}};
        auto bus = SessionBus::open(environment->loop());
        EXPECT_EQ(bus->bus(), nullptr) << c.name;
        ASSERT_TRUE(bus->error()) << c.name;
        EXPECT_EQ(bus->error()->localizedDescription(), c.reason) << c.name;
        buses.push_back(bus);
    }

    // A center on such a bus still answers every call, later, with the reason
    // (the bus is tried again at the call, and is still not there).
    ScopedVariables variables{{"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                              {"XDG_RUNTIME_DIR", std::nullopt}};
    // The center is built on the "no address at all" bus with both variables unset again, so the
    // retry at call time fails for the same reason. The expected text is therefore "The
    // notification service is not available (no session bus: no bus address
    // (DBUS_SESSION_BUS_ADDRESS unset, XDG_RUNTIME_DIR unset))".
    auto center = makeNotificationCenterDBus(buses.front());
    bool synchronous = true;
    Authorization answer = authorize(*center, synchronous);
    EXPECT_FALSE(synchronous);
    EXPECT_FALSE(answer.granted);
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(answer.error->localizedDescription(),
              "The notification service is not available (" + cases[0].reason + ")");
}

// Each request is sent from the completion of the one before, so the service receives the three in
// a fixed order.
TEST_F(NotificationCenterDBusTest, NotifyCarriesTheRequestAndReplacesBySameIdentifier) {
    NotificationService service(logPath());
    ASSERT_TRUE(service.ready());
    auto center = makeCenter();
    std::vector<std::optional<Error>> results;
    ASSERT_TRUE(runLoop([&] {
        center->addNotificationRequest(updateRequest("245"), [&](std::optional<Error> e) {
            results.push_back(e);
            // This is the same identifier again: replaces=1 in the log shows that the center kept
            // the id 1 it got back from the first reply.
            center->addNotificationRequest(updateRequest("245"), [&](std::optional<Error> e) {
                results.push_back(e);
                // In the log, this request has sound=-, while the two "245" requests have
                // sound=message-new-instant.
                center->addNotificationRequest(updateRequest("250", "2.2", false),
                                               [&](std::optional<Error> e) {
                                                   results.push_back(e);
                                                   stop();
                                               });
            });
        });
    }));
    // All three completions must have run before the third one stopped the loop.
    ASSERT_EQ(results.size(), 3u);
    for (const auto& result : results)
        EXPECT_FALSE(result) << result->description();
    const std::string shown =
        " app=Tolvix Updates summary=Tolvix 2.1 is available body=" + std::string(UpdateBody) +
        " sound=message-new-instant";
    // The service numbers notifications from 1, so the "250" request, which has a new identifier,
    // gets id 2 and replaces nothing.
    EXPECT_EQ(
        service.lines(),
        (std::vector<std::string>{
            "NOTIFY id=1 replaces=0" + shown,
            "NOTIFY id=1 replaces=1" + shown,
            "NOTIFY id=2 replaces=0 app=Tolvix Updates summary=Tolvix 2.2 is available body=" +
                std::string(UpdateBody) + " sound=-",
        }));
}

// The test service is asked to click each notification after 30, and it then closes that
// notification.
TEST_F(NotificationCenterDBusTest, AClickReachesTheDelegateAndAClosedNotificationIsForgotten) {
    NotificationService service(logPath(), {"--click-after", "30"});
    ASSERT_TRUE(service.ready());
    auto center = makeCenter();
    auto delegate = std::make_shared<RecordingDelegate>();
    center->setDelegate(delegate);
    // After the click the service closes the notification: the next request
    // with the same identifier is a new notification, not a replacement.
    delegate->onResponse = [&] {
        delegate->onResponse = nullptr;
        // The 100 ms wait leaves the service time to close the clicked notification before the
        // same identifier is sent again.
        after(100ms, [&] {
            center->addNotificationRequest(updateRequest("245"),
                                           [&](std::optional<Error>) { stop(); });
        });
    };
    // The start function sends only the first request. The hook starts the second one, and that
    // request's completion ends the loop.
    ASSERT_TRUE(runLoop([&] {
        center->addNotificationRequest(updateRequest("245"),
                                       [](std::optional<Error> e) { EXPECT_FALSE(e); });
    }));
    ASSERT_EQ(delegate->responses.size(), 1u);
    const NotificationResponse& response = delegate->responses[0];
    EXPECT_EQ(response.actionIdentifier, platform::NotificationDefaultActionIdentifier);
    // The response carries the request back, and it compares equal to a freshly built
    // updateRequest("245").
    EXPECT_EQ(response.notification.request, updateRequest("245"));
    auto lines = service.lines();
    ASSERT_EQ(lines.size(), 2u);
    // A replacement of id 1 would log replaces=1. Here the center has forgotten id 1, and the
    // service hands out id 2.
    EXPECT_EQ(lines[1].rfind("NOTIFY id=2 replaces=0 ", 0), 0u) << lines[1];
}

// The 300 delay leaves time for the forged signal from dbus-send, which comes from a separate bus
// connection, to arrive before the service's real click.
TEST_F(NotificationCenterDBusTest, ClicksFromAnotherProgramAreIgnored) {
    NotificationService service(logPath(), {"--click-after", "300"});
    ASSERT_TRUE(service.ready());
    auto center = makeCenter();
    auto delegate = std::make_shared<RecordingDelegate>();
    center->setDelegate(delegate);
    // After the first response, the loop keeps running 100 ms longer, so a second response would
    // be counted too.
    delegate->onResponse = [&] { after(100ms, [&] { stop(); }); };
    ASSERT_TRUE(runLoop([&] {
        center->addNotificationRequest(updateRequest("245"), [&](std::optional<Error> e) {
            EXPECT_FALSE(e);
            // Same path, interface and id as the service's, but another sender.
            EXPECT_EQ(
                tolvix::testing::runProgram({"/usr/bin/dbus-send", "--session", "--type=signal",
                                             "/org/freedesktop/Notifications",
                                             "org.freedesktop.Notifications.ActionInvoked",
                                             "uint32:1", "string:forged"}),
                0);
        });
    }));
    // Exactly one response, carrying the default action and not "forged", means that the real
    // click got through and the forged signal was dropped.
    ASSERT_EQ(delegate->responses.size(), 1u);
    EXPECT_EQ(delegate->responses[0].actionIdentifier,
              platform::NotificationDefaultActionIdentifier);
}

// The test holds the only strong reference to the delegate and drops it right after setDelegate.
// The click at 20 then arrives during the 200 ms wait, and the test has no assertion beyond the
// loop ending.
TEST_F(NotificationCenterDBusTest, AClickAfterTheDelegateIsGoneIsDropped) {
    NotificationService service(logPath(), {"--click-after", "20"});
    ASSERT_TRUE(service.ready());
    auto center = makeCenter();
    auto delegate = std::make_shared<RecordingDelegate>();
    center->setDelegate(delegate);
    delegate.reset();
    ASSERT_TRUE(runLoop([&] {
        center->addNotificationRequest(updateRequest("245"), [&](std::optional<Error> e) {
            EXPECT_FALSE(e);
            after(200ms, [&] { stop(); });
        });
    }));
}

// Each case makes Notify fail in its own way, and then asks for authorization to check whether the
// service can still be reached.
TEST_F(NotificationCenterDBusTest, AFailedNotifyGivesItsErrorToTheCompletion) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string reason;
        // This is the expected value of granted: true when the service survives the failed call.
        bool serviceRemains;
    };
    const Case cases[] = {
        {"refused",
         {"--refuse"},
         "The notification could not be shown (org.freedesktop.Notifications.Error.Refused: "
         "This service refuses notifications)",
         true},
        // The service vanishes in the middle of the call.
        {"vanished",
         {"--exit-after", "1"},
         "The notification could not be shown (org.freedesktop.DBus.Error.NoReply: ",
         false},
        // A reply that is not the id alone says what came instead.
        {"text-reply",
         {"--notify-reply", "s"},
         "The notification could not be shown (unexpected reply to Notify: want u, got s)",
         true},
        {"empty-reply",
         {"--notify-reply", ""},
         "The notification could not be shown (unexpected reply to Notify: want u, got no value)",
         true},
        {"two-ids",
         {"--notify-reply", "uu"},
         "The notification could not be shown (unexpected reply to Notify: want u, got uu)",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto loop = platform::linux_backend::LinuxEnvironment::create();
        // A loop runs once: each case gets one of its own.
        platform::ScopedEnvironment installed(*loop);
        // A log path suffixed with the case name keeps the logs of different cases apart.
        NotificationService service(logPath() + "." + c.name, c.options);
        ASSERT_TRUE(service.ready());
        auto center = makeNotificationCenterDBus(SessionBus::open(loop->loop()));
        std::optional<Error> addError;
        std::optional<bool> granted;
        loop->runMainLoop([&] {
            center->addNotificationRequest(updateRequest("245"), [&](std::optional<Error> e) {
                addError = e;
                // Authorization is requested only from the failed Notify's completion, so it is
                // asked after the failure has been handled.
                center->requestAuthorizationWithOptions(6, [&](bool g, std::optional<Error>) {
                    granted = g;
                    loop->stop(0);
                });
            });
        });
        ASSERT_TRUE(addError);
        EXPECT_EQ(addError->localizedDescription().rfind(c.reason, 0), 0u)
            << addError->localizedDescription();
        // granted is an optional, so if the authorization callback never ran, nullopt fails this
        // comparison in either case.
        EXPECT_EQ(granted, c.serviceRemains);
        // In every case the service logged the Notify call exactly once, even when it refused it,
        // answered oddly or exited.
        EXPECT_EQ(service.lines().size(), 1u);
    }
}

// Both calls are sent, and the center is destroyed inside the same start function, before the loop
// can deliver any reply. The 300 ms wait then gives late replies the chance to reach a callback.
TEST_F(NotificationCenterDBusTest, DestroyingTheCenterDropsItsPendingCalls) {
    NotificationService service(logPath());
    ASSERT_TRUE(service.ready());
    auto center = makeCenter();
    bool called = false;
    ASSERT_TRUE(runLoop([&] {
        center->requestAuthorizationWithOptions(6,
                                                [&](bool, std::optional<Error>) { called = true; });
        center->addNotificationRequest(updateRequest("245"),
                                       [&](std::optional<Error>) { called = true; });
        center.reset();
        after(300ms, [&] { stop(); });
    }));
    EXPECT_FALSE(called);
}

TEST_F(NotificationCenterDBusTest,
       ARestartedServiceIsNeverAskedToReplaceAnotherProgramsNotification) {
    // Service A shows update-245 as id 1; A stops and B starts; another
    // program gets id 1 from B; our next update-245 must not replace it.
    std::optional<NotificationService> serviceA(std::in_place, logPath() + ".A");
    ASSERT_TRUE(serviceA->ready());
    std::optional<NotificationService> serviceB;
    auto center = makeCenter();
    // The second center opens a bus connection of its own, so service B sees its request as coming
    // from another sender.
    auto anotherProgram = makeCenter(); // a connection of its own
    std::vector<std::optional<Error>> results;
    ASSERT_TRUE(runLoop([&] {
        center->addNotificationRequest(updateRequest("245"), [&](std::optional<Error> e) {
            results.push_back(e);
            // A is stopped from inside the first completion, and B is started in its place. B's
            // log is the only one checked.
            serviceA.reset();
            serviceB.emplace(logPath() + ".B");
            ASSERT_TRUE(serviceB->ready());
            anotherProgram->addNotificationRequest(
                updateRequest("900", "9.0"), [&](std::optional<Error> e) {
                    results.push_back(e);
                    center->addNotificationRequest(updateRequest("245"),
                                                   [&](std::optional<Error> e) {
                                                       results.push_back(e);
                                                       stop();
                                                   });
                });
        });
    }));
    ASSERT_EQ(results.size(), 3u);
    for (const auto& result : results)
        EXPECT_FALSE(result) << result->description();
    // B gave the other program's "900" id 1. Our second "245" must then show replaces=0 and get id
    // 2, and must not reuse the id 1 that came from A.
    auto lines = serviceB->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("NOTIFY id=1 replaces=0 app=Tolvix Updates summary=Tolvix 9.0 ", 0),
              0u)
        << lines[0];
    EXPECT_EQ(lines[1].rfind("NOTIFY id=2 replaces=0 app=Tolvix Updates summary=Tolvix 2.1 ", 0),
              0u)
        << lines[1];
}

TEST_F(NotificationCenterDBusTest, TheActivationTokenOfAClickIsThereOnlyWhileTheDelegateRuns) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        bool forgedToken; // another program sends a token for our id first
        // This is the token activation->token must hold while the delegate runs. nullopt means no
        // token is expected.
        std::optional<std::string> tokenSeen;
    };
    const Case cases[] = {
        {"token",
         {"--click-after", "100", "--activation-token", "click-token-1"},
         false,
         "click-token-1"},
        {"no-token", {"--click-after", "100"}, false, std::nullopt},
        {"forged-token", {"--click-after", "300"}, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto loop = platform::linux_backend::LinuxEnvironment::create();
        platform::ScopedEnvironment installed(*loop);
        NotificationService service(logPath() + "." + c.name, c.options);
        ASSERT_TRUE(service.ready());
        // The test and the center share the activation context, so the hook can read the token
        // during the click.
        auto activation = std::make_shared<platform::linux_backend::ActivationContext>();
        auto center = makeNotificationCenterDBus(SessionBus::open(loop->loop()), activation);
        auto delegate = std::make_shared<RecordingDelegate>();
        center->setDelegate(delegate);
        std::vector<std::optional<std::string>> tokensSeen;
        delegate->onResponse = [&] {
            // The token is read inside didReceiveNotificationResponse, after the completion has
            // run.
            tokensSeen.push_back(activation->token);
            loop->stop(0);
        };
        loop->post(loop->now() + 5s, [&] { loop->stop(1); }); // no click: stop all the same
        loop->runMainLoop([&] {
            center->addNotificationRequest(updateRequest("245"), [&](std::optional<Error> e) {
                EXPECT_FALSE(e);
                // The forged ActivationToken signal for id 1 comes from another connection, before
                // the service's click at 300.
                if (c.forgedToken) {
                    EXPECT_EQ(tolvix::testing::runProgram(
                                  {"/usr/bin/dbus-send", "--session", "--type=signal",
                                   "/org/freedesktop/Notifications",
                                   "org.freedesktop.Notifications.ActivationToken", "uint32:1",
                                   "string:forged-token"}),
                              0);
                }
            });
        });
        // Exactly one click per case must have reached the delegate, and it must have seen the
        // expected token.
        EXPECT_EQ(tokensSeen, std::vector<std::optional<std::string>>{c.tokenSeen});
        EXPECT_EQ(activation->token, std::nullopt) << "the token outlived its click";
    }
}

} // namespace
