// User notifications through the freedesktop notification service
// (org.freedesktop.Notifications) on the session bus.
//
// Every call is asynchronous: the loop is never blocked on the service. Each
// pending call owns its sd-bus slot; destroying the center releases them, so
// no reply reaches a center that is gone (the completions are then dropped
// without being called). Signals (a click, its activation token, a closed
// notification) are taken only from the bus connection that answered our
// Notify call for that id, so that another program cannot fake a click, and
// so that ids of a restarted service are not mistaken for ours. For the same
// reason a notification is replaced by id only while the service that showed
// it still owns the service's name. When the session bus connects again, what
// was shown through the old connection is forgotten and the signals are
// matched again.
#include "platform/linux/BusMessages.h"
#include "platform/linux/LinuxServices.h"
#include "platform/linux/SdBusPointers.h"

#include "platform/Environment.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::linux_backend {

namespace {

constexpr const char* ServiceName = "org.freedesktop.Notifications";
constexpr const char* ServicePath = "/org/freedesktop/Notifications";
constexpr const char* ServiceInterface = "org.freedesktop.Notifications";
constexpr const char* AppName = "Tolvix Updates";
// The standard freedesktop sound name for a new message.
constexpr const char* DefaultSoundName = "message-new-instant";
constexpr const char* DefaultActionKey = "default";

constexpr const char* BusName = "org.freedesktop.DBus";
constexpr const char* BusPath = "/org/freedesktop/DBus";
constexpr const char* BusInterface = "org.freedesktop.DBus";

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
    NotificationCenterDBus(std::shared_ptr<SessionBus> bus,
                           std::shared_ptr<ActivationContext> activation)
        : bus_(std::move(bus)), activation_(std::move(activation)) {
        if (bus_)
            connectionWatch_ = bus_->watchConnections([this] { connectedAgain(); });
    }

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
        AddCompletion add;                     // set for GetNameOwner and Notify
        NotificationRequest request;           // the request being shown
        std::list<PendingCall>::iterator self;
    };

    // A notification the service shows for us, by its server id.
    struct Shown {
        NotificationRequest request;
        std::string sender; // the unique bus name of the service that showed it
        std::optional<std::string> activationToken; // sent for the click to come
    };

    sd_bus* bus() const { return bus_ ? bus_->bus() : nullptr; }
    std::string noBusReason() const;
    void connectedAgain();
    PendingCall& newPendingCall();
    // Detaches the node from the center and returns what it held.
    PendingCall takePendingCall(PendingCall& call);

    void subscribe();
    void forget(std::uint32_t id);
    void forgetAllNotShownBy(const char* owner);
    // The Notify call itself, replacing `replacesId` unless it is 0.
    void notify(NotificationRequest request, std::uint32_t replacesId, AddCompletion completion);
    // The notification we showed as `id`, when `signal` comes from the
    // service that showed it; nullptr otherwise.
    Shown* shownBySender(std::uint32_t id, sd_bus_message* signal);

    static int onServerInformation(sd_bus_message* reply, void* userdata, sd_bus_error*);
    static int onServiceOwner(sd_bus_message* reply, void* userdata, sd_bus_error*);
    static int onNotifyReply(sd_bus_message* reply, void* userdata, sd_bus_error*);
    static int onActivationToken(sd_bus_message* signal, void* userdata, sd_bus_error*);
    static int onActionInvoked(sd_bus_message* signal, void* userdata, sd_bus_error*);
    static int onNotificationClosed(sd_bus_message* signal, void* userdata, sd_bus_error*);
    static int onMatchInstalled(sd_bus_message*, void*, sd_bus_error*) {
        // A match the bus refused only means that clicks never arrive; keep
        // the connection (the default would close it).
        return 0;
    }

    // Declared first so that it goes last: every slot below lives on it.
    std::shared_ptr<SessionBus> bus_;
    std::shared_ptr<ActivationContext> activation_;
    SessionBus::ConnectionWatch connectionWatch_;
    bool subscribed_ = false;
    SlotPtr actionInvokedMatch_;
    SlotPtr activationTokenMatch_;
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
    sd_bus* connection = bus();
    if (!connection) {
        later([completion = std::move(completion), reason = noBusReason()]() mutable {
            std::move(completion)(notificationFailed(ENOTCONN, reason));
        });
        return;
    }
    subscribe();
    if (!idsByIdentifier_.contains(request.identifier)) {
        notify(std::move(request), 0, std::move(completion));
        return;
    }
    // An id from the service is used only while that service still owns the
    // name: a service started again hands out the same ids to other
    // programs, and replacing one of theirs would hide it.
    PendingCall& call = newPendingCall();
    call.add = std::move(completion);
    call.request = std::move(request);
    sd_bus_slot* slot = nullptr;
    int r = sd_bus_call_method_async(connection, &slot, BusName, BusPath, BusInterface,
                                     "GetNameOwner", onServiceOwner, &call, "s", ServiceName);
    if (r < 0) {
        later([completion = std::move(takePendingCall(call).add), r]() mutable {
            std::move(completion)(notificationFailed(-r, std::strerror(-r)));
        });
        return;
    }
    call.slot.reset(slot);
}

int NotificationCenterDBus::onServiceOwner(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto& call = *static_cast<PendingCall*>(userdata);
    NotificationCenterDBus& center = *call.center;
    PendingCall taken = center.takePendingCall(call);
    // No owner (the service is gone, or is started on demand) means that
    // nothing shown is ours to replace.
    std::optional<std::string> owner;
    if (!sd_bus_message_is_method_error(reply, nullptr))
        owner = readString(reply);
    center.forgetAllNotShownBy(owner ? owner->c_str() : nullptr);
    std::uint32_t replacesId = 0;
    if (auto found = center.idsByIdentifier_.find(taken.request.identifier);
        found != center.idsByIdentifier_.end())
        replacesId = found->second;
    center.notify(std::move(taken.request), replacesId, std::move(taken.add));
    return 0;
}

void NotificationCenterDBus::notify(NotificationRequest request, std::uint32_t replacesId,
                                    AddCompletion completion) {
    sd_bus* connection = bus();
    int r = connection ? 0 : -ENOTCONN;
    sd_bus_message* raw = nullptr;
    if (r >= 0)
        r = sd_bus_message_new_method_call(connection, &raw, ServiceName, ServicePath,
                                           ServiceInterface, "Notify");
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
        r = sd_bus_call_async(connection, &slot, message.get(), onNotifyReply, call, 0);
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
    // The reply is the new id alone.
    const NotifyReply answer = readNotifyReply(reply);
    if (!answer.id) {
        std::move(taken.add)(notificationFailed(EBADMSG, answer.problem));
        return 0;
    }
    const std::uint32_t id = *answer.id;
    const char* sender = sd_bus_message_get_sender(reply);
    std::string identifier = taken.request.identifier;
    // A replaced notification keeps its id only when the service says so.
    if (auto previous = center.idsByIdentifier_.find(identifier);
        previous != center.idsByIdentifier_.end() && previous->second != id)
        center.shown_.erase(previous->second);
    center.shown_[id] = Shown{std::move(taken.request), sender ? sender : "", std::nullopt};
    center.idsByIdentifier_[identifier] = id;
    std::move(taken.add)(std::nullopt);
    return 0;
}

void NotificationCenterDBus::subscribe() {
    subscribed_ = true;
    sd_bus* connection = bus();
    if (!connection)
        return;
    struct Signal {
        SlotPtr& match;
        const char* member;
        sd_bus_message_handler_t handler;
    };
    // The token comes before the click it belongs to: matched first.
    const Signal signals[] = {
        {activationTokenMatch_, "ActivationToken", onActivationToken},
        {actionInvokedMatch_, "ActionInvoked", onActionInvoked},
        {notificationClosedMatch_, "NotificationClosed", onNotificationClosed},
    };
    for (const Signal& signal : signals) {
        if (signal.match)
            continue;
        sd_bus_slot* slot = nullptr;
        if (sd_bus_match_signal_async(connection, &slot, nullptr, ServicePath, ServiceInterface,
                                      signal.member, signal.handler, onMatchInstalled, this) >= 0)
            signal.match.reset(slot);
    }
}

void NotificationCenterDBus::connectedAgain() {
    // What was shown through the old connection can be neither clicked nor
    // replaced through this one, and its matches went with it.
    actionInvokedMatch_.reset();
    activationTokenMatch_.reset();
    notificationClosedMatch_.reset();
    shown_.clear();
    idsByIdentifier_.clear();
    if (subscribed_)
        subscribe();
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

void NotificationCenterDBus::forgetAllNotShownBy(const char* owner) {
    std::vector<std::uint32_t> stale;
    for (const auto& [id, shown] : shown_)
        if (!owner || shown.sender != owner)
            stale.push_back(id);
    for (std::uint32_t id : stale)
        forget(id);
}

NotificationCenterDBus::Shown* NotificationCenterDBus::shownBySender(std::uint32_t id,
                                                                     sd_bus_message* signal) {
    auto found = shown_.find(id);
    const char* sender = sd_bus_message_get_sender(signal);
    if (found == shown_.end() || !sender || found->second.sender != sender)
        return nullptr;
    return &found->second;
}

int NotificationCenterDBus::onActivationToken(sd_bus_message* signal, void* userdata,
                                              sd_bus_error*) {
    auto& center = *static_cast<NotificationCenterDBus*>(userdata);
    const auto token = readIdAndText(signal);
    if (!token)
        return 0;
    if (Shown* shown = center.shownBySender(token->id, signal))
        shown->activationToken = token->text;
    return 0;
}

int NotificationCenterDBus::onActionInvoked(sd_bus_message* signal, void* userdata, sd_bus_error*) {
    auto& center = *static_cast<NotificationCenterDBus*>(userdata);
    const auto action = readIdAndText(signal);
    if (!action)
        return 0;
    Shown* shown = center.shownBySender(action->id, signal);
    if (!shown)
        return 0;
    // A token belongs to one click.
    std::optional<std::string> token = std::exchange(shown->activationToken, std::nullopt);
    auto delegate = center.delegate();
    if (!delegate)
        return 0;
    NotificationResponse response{
        Notification{shown->request},
        action->text == DefaultActionKey ? NotificationDefaultActionIdentifier : action->text};
    // The token is there while the delegate handles this click, and only
    // then: a program it starts is brought to the front with it.
    std::shared_ptr<ActivationContext> activation = center.activation_;
    if (activation)
        activation->token = std::move(token);
    // The service dismisses the notification itself; the completion has
    // nothing left to do.
    delegate->didReceiveNotificationResponse(center, response, [] {});
    if (activation)
        activation->token.reset();
    return 0;
}

int NotificationCenterDBus::onNotificationClosed(sd_bus_message* signal, void* userdata,
                                                 sd_bus_error*) {
    auto& center = *static_cast<NotificationCenterDBus*>(userdata);
    const auto id = readClosedId(signal);
    if (id && center.shownBySender(*id, signal))
        center.forget(*id);
    return 0;
}

} // namespace

std::shared_ptr<UserNotificationCenter>
makeNotificationCenterDBus(std::shared_ptr<SessionBus> bus,
                           std::shared_ptr<ActivationContext> activation) {
    return std::make_shared<NotificationCenterDBus>(std::move(bus), std::move(activation));
}

} // namespace platform::linux_backend
