// User notifications through the freedesktop notification service
// (org.freedesktop.Notifications) on the session bus.
//
// Every call is asynchronous: the loop is never blocked on the service. Each
// pending call owns its sd-bus slot; destroying the center releases them, so
// no reply reaches a center that is gone (the completions are then dropped
// without being called). Signals (a click, a closed notification) are taken
// only from the bus connection that answered our Notify call for that id, so
// that another program cannot fake a click, and so that ids of a restarted
// service are not mistaken for ours.
#include "platform/linux/LinuxServices.h"
#include "platform/linux/SdBusPointers.h"

#include "platform/Environment.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <map>
#include <string>

namespace platform::linux_backend {

namespace {

constexpr const char* ServiceName = "org.freedesktop.Notifications";
constexpr const char* ServicePath = "/org/freedesktop/Notifications";
constexpr const char* ServiceInterface = "org.freedesktop.Notifications";
constexpr const char* AppName = "Tolvix Updates";
// The standard freedesktop sound name for a new message.
constexpr const char* DefaultSoundName = "message-new-instant";
constexpr const char* DefaultActionKey = "default";

// "name: message" of a bus error, or the errno text when there is no name.
std::string describeBusError(const sd_bus_error* error, int errnoValue) {
    if (error && sd_bus_error_is_set(error)) {
        std::string text = error->name;
        if (error->message && *error->message)
            text += std::string(": ") + error->message;
        return text;
    }
    return std::strerror(errnoValue);
}

int errnoOf(const sd_bus_error* error, int fallback) {
    int value = error ? sd_bus_error_get_errno(error) : 0;
    return value > 0 ? value : fallback;
}

Error serviceUnavailable(int code, const std::string& reason) {
    return Error::posix(code, "The notification service is not available (" + reason + ")");
}

Error notificationFailed(int code, const std::string& reason) {
    return Error::posix(code, "The notification could not be shown (" + reason + ")");
}

// Runs `work` on the main queue: completions are never called inside the
// call that was handed them.
void later(OnceClosure work) {
    env().post(env().now(), std::move(work));
}

class NotificationCenterDBus final : public UserNotificationCenter {
  public:
    explicit NotificationCenterDBus(std::shared_ptr<SessionBus> bus) : bus_(std::move(bus)) {}

    void requestAuthorizationWithOptions(std::uint64_t options,
                                         AuthorizationCompletion completion) override;
    void addNotificationRequest(NotificationRequest request, AddCompletion completion) override;

  private:
    // One call in flight. The node lives in `pending_`; the slot's userdata
    // points at it, and releasing the node releases the slot.
    struct PendingCall {
        NotificationCenterDBus* center = nullptr;
        SlotPtr slot;
        AuthorizationCompletion authorization; // set for GetServerInformation
        AddCompletion add;                     // set for Notify
        NotificationRequest request;           // the request being shown (Notify)
        std::list<PendingCall>::iterator self;
    };

    // A notification the service shows for us, by its server id.
    struct Shown {
        NotificationRequest request;
        std::string sender; // the unique bus name of the service that showed it
    };

    sd_bus* bus() const { return bus_ ? bus_->bus() : nullptr; }
    std::string noBusReason() const;
    PendingCall& newPendingCall();
    // Detaches the node from the center and returns what it held.
    PendingCall takePendingCall(PendingCall& call);

    void subscribe();
    void forget(std::uint32_t id);

    static int onServerInformation(sd_bus_message* reply, void* userdata, sd_bus_error*);
    static int onNotifyReply(sd_bus_message* reply, void* userdata, sd_bus_error*);
    static int onActionInvoked(sd_bus_message* signal, void* userdata, sd_bus_error*);
    static int onNotificationClosed(sd_bus_message* signal, void* userdata, sd_bus_error*);
    static int onMatchInstalled(sd_bus_message*, void*, sd_bus_error*) {
        // A match the bus refused only means that clicks never arrive; keep
        // the connection (the default would close it).
        return 0;
    }

    // Declared first so that it goes last: every slot below lives on it.
    std::shared_ptr<SessionBus> bus_;
    SlotPtr actionInvokedMatch_;
    SlotPtr notificationClosedMatch_;
    std::list<PendingCall> pending_;
    std::map<std::uint32_t, Shown> shown_;
    std::map<std::string, std::uint32_t> idsByIdentifier_;
};

std::string NotificationCenterDBus::noBusReason() const {
    if (bus_ && bus_->error())
        return bus_->error()->localizedDescription();
    return "no session bus";
}

NotificationCenterDBus::PendingCall& NotificationCenterDBus::newPendingCall() {
    pending_.emplace_back();
    PendingCall& call = pending_.back();
    call.center = this;
    call.self = std::prev(pending_.end());
    return call;
}

NotificationCenterDBus::PendingCall NotificationCenterDBus::takePendingCall(PendingCall& call) {
    PendingCall taken;
    taken.authorization = std::move(call.authorization);
    taken.add = std::move(call.add);
    taken.request = std::move(call.request);
    // Releasing the slot from inside its own reply callback is safe: sd-bus
    // holds a reference while the callback runs.
    pending_.erase(call.self);
    return taken;
}

void NotificationCenterDBus::requestAuthorizationWithOptions(std::uint64_t options,
                                                             AuthorizationCompletion completion) {
    // The service shows alerts and plays sounds as it sees fit: asking for
    // them is asking whether it answers at all.
    (void)options;
    if (!bus()) {
        later([completion = std::move(completion), reason = noBusReason()]() mutable {
            std::move(completion)(false, serviceUnavailable(ENOTCONN, reason));
        });
        return;
    }
    PendingCall& call = newPendingCall();
    call.authorization = std::move(completion);
    sd_bus_slot* slot = nullptr;
    int r = sd_bus_call_method_async(bus(), &slot, ServiceName, ServicePath, ServiceInterface,
                                     "GetServerInformation", onServerInformation, &call, "");
    if (r < 0) {
        PendingCall taken = takePendingCall(call);
        later([completion = std::move(taken.authorization), r]() mutable {
            std::move(completion)(false, serviceUnavailable(-r, std::strerror(-r)));
        });
        return;
    }
    call.slot.reset(slot);
}

int NotificationCenterDBus::onServerInformation(sd_bus_message* reply, void* userdata,
                                                sd_bus_error*) {
    auto& call = *static_cast<PendingCall*>(userdata);
    PendingCall taken = call.center->takePendingCall(call);
    // The center is not touched past this point: the completion may end it.
    if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
        std::move(taken.authorization)(
            false, serviceUnavailable(errnoOf(error, EIO), describeBusError(error, EIO)));
        return 0;
    }
    std::move(taken.authorization)(true, std::nullopt);
    return 0;
}

void NotificationCenterDBus::addNotificationRequest(NotificationRequest request,
                                                    AddCompletion completion) {
    if (!bus()) {
        later([completion = std::move(completion), reason = noBusReason()]() mutable {
            std::move(completion)(notificationFailed(ENOTCONN, reason));
        });
        return;
    }
    subscribe();

    std::uint32_t replacesId = 0;
    if (auto found = idsByIdentifier_.find(request.identifier); found != idsByIdentifier_.end())
        replacesId = found->second;

    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus(), &raw, ServiceName, ServicePath, ServiceInterface,
                                           "Notify");
    MessagePtr message(raw);
    if (r >= 0)
        r = sd_bus_message_append(message.get(), "susss", AppName, replacesId, "",
                                  request.content.title.c_str(), request.content.body.c_str());
    if (r >= 0)
        r = sd_bus_message_append(message.get(), "as", 2, DefaultActionKey, "Open");
    if (r >= 0) {
        if (request.content.sound)
            r = sd_bus_message_append(message.get(), "a{sv}", 1, "sound-name", "s",
                                      DefaultSoundName);
        else
            r = sd_bus_message_append(message.get(), "a{sv}", 0);
    }
    if (r >= 0)
        r = sd_bus_message_append(message.get(), "i", -1); // the server's default expiry

    PendingCall* call = nullptr;
    if (r >= 0) {
        call = &newPendingCall();
        call->add = std::move(completion);
        call->request = std::move(request);
        sd_bus_slot* slot = nullptr;
        r = sd_bus_call_async(bus(), &slot, message.get(), onNotifyReply, call, 0);
        if (r >= 0)
            call->slot.reset(slot);
    }
    if (r < 0) {
        if (call)
            completion = std::move(takePendingCall(*call).add);
        later([completion = std::move(completion), r]() mutable {
            std::move(completion)(notificationFailed(-r, std::strerror(-r)));
        });
    }
}

int NotificationCenterDBus::onNotifyReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto& call = *static_cast<PendingCall*>(userdata);
    NotificationCenterDBus& center = *call.center;
    PendingCall taken = center.takePendingCall(call);

    if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
        std::move(taken.add)(notificationFailed(errnoOf(error, EIO), describeBusError(error, EIO)));
        return 0;
    }
    std::uint32_t id = 0;
    int r = sd_bus_message_read(reply, "u", &id);
    if (r < 0) {
        std::move(taken.add)(notificationFailed(
            EBADMSG, std::string("unexpected reply to Notify: ") + std::strerror(-r)));
        return 0;
    }
    const char* sender = sd_bus_message_get_sender(reply);
    std::string identifier = taken.request.identifier;
    // A replaced notification keeps its id only when the service says so.
    if (auto previous = center.idsByIdentifier_.find(identifier);
        previous != center.idsByIdentifier_.end() && previous->second != id)
        center.shown_.erase(previous->second);
    center.shown_[id] = Shown{std::move(taken.request), sender ? sender : ""};
    center.idsByIdentifier_[identifier] = id;
    std::move(taken.add)(std::nullopt);
    return 0;
}

void NotificationCenterDBus::subscribe() {
    if (!actionInvokedMatch_) {
        sd_bus_slot* slot = nullptr;
        if (sd_bus_match_signal_async(bus(), &slot, nullptr, ServicePath, ServiceInterface,
                                      "ActionInvoked", onActionInvoked, onMatchInstalled,
                                      this) >= 0)
            actionInvokedMatch_.reset(slot);
    }
    if (!notificationClosedMatch_) {
        sd_bus_slot* slot = nullptr;
        if (sd_bus_match_signal_async(bus(), &slot, nullptr, ServicePath, ServiceInterface,
                                      "NotificationClosed", onNotificationClosed, onMatchInstalled,
                                      this) >= 0)
            notificationClosedMatch_.reset(slot);
    }
}

void NotificationCenterDBus::forget(std::uint32_t id) {
    auto found = shown_.find(id);
    if (found == shown_.end())
        return;
    auto byIdentifier = idsByIdentifier_.find(found->second.request.identifier);
    if (byIdentifier != idsByIdentifier_.end() && byIdentifier->second == id)
        idsByIdentifier_.erase(byIdentifier);
    shown_.erase(found);
}

int NotificationCenterDBus::onActionInvoked(sd_bus_message* signal, void* userdata, sd_bus_error*) {
    auto& center = *static_cast<NotificationCenterDBus*>(userdata);
    std::uint32_t id = 0;
    const char* actionKey = nullptr;
    if (sd_bus_message_read(signal, "us", &id, &actionKey) < 0)
        return 0;
    auto found = center.shown_.find(id);
    const char* sender = sd_bus_message_get_sender(signal);
    if (found == center.shown_.end() || !sender || found->second.sender != sender)
        return 0;
    auto delegate = center.delegate();
    if (!delegate)
        return 0;
    NotificationResponse response{Notification{found->second.request},
                                  std::string(actionKey) == DefaultActionKey
                                      ? NotificationDefaultActionIdentifier
                                      : std::string(actionKey)};
    // The service dismisses the notification itself; the completion has
    // nothing left to do.
    delegate->didReceiveNotificationResponse(center, response, [] {});
    return 0;
}

int NotificationCenterDBus::onNotificationClosed(sd_bus_message* signal, void* userdata,
                                                 sd_bus_error*) {
    auto& center = *static_cast<NotificationCenterDBus*>(userdata);
    std::uint32_t id = 0;
    std::uint32_t reason = 0;
    if (sd_bus_message_read(signal, "uu", &id, &reason) < 0)
        return 0;
    auto found = center.shown_.find(id);
    const char* sender = sd_bus_message_get_sender(signal);
    if (found != center.shown_.end() && sender && found->second.sender == sender)
        center.forget(id);
    return 0;
}

} // namespace

std::shared_ptr<UserNotificationCenter>
makeNotificationCenterDBus(std::shared_ptr<SessionBus> bus, std::shared_ptr<ActivationContext>) {
    return std::make_shared<NotificationCenterDBus>(std::move(bus));
}

} // namespace platform::linux_backend
