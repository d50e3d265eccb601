// User notifications: the notification center with its delegate, the
// authorization request, notification content and requests.
//
// Thread-safety: the center is used on the main thread; its completions and
// delegate callbacks run on the main thread.
#pragma once

#include "platform/Callback.h"
#include "platform/Error.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform {

enum AuthorizationOptions : std::uint64_t {
    AuthorizationOptionBadge = 1,
    AuthorizationOptionSound = 2,
    AuthorizationOptionAlert = 4,
};

enum PresentationOptions : std::uint64_t {
    PresentationOptionBadge = 1,
    PresentationOptionSound = 2,
    PresentationOptionList = 8,
    PresentationOptionBanner = 16,
};

struct NotificationSound {
    static NotificationSound defaultSound() { return NotificationSound{}; }
    bool operator==(const NotificationSound&) const = default;
};

struct MutableNotificationContent {
    std::string title;
    std::string subtitle;
    std::string body;
    std::optional<NotificationSound> sound;

    void setTitle(std::string value) { title = std::move(value); }
    void setBody(std::string value) { body = std::move(value); }
    void setSound(NotificationSound value) { sound = value; }
    bool operator==(const MutableNotificationContent&) const = default;
};

// A request to show a notification. Only requests without a trigger exist
// here: they are due at once.
struct NotificationRequest {
    std::string identifier;
    MutableNotificationContent content;

    static NotificationRequest requestWithIdentifier(std::string identifier,
                                                     MutableNotificationContent content,
                                                     std::nullptr_t trigger) {
        (void)trigger;
        return NotificationRequest{std::move(identifier), std::move(content)};
    }
    bool operator==(const NotificationRequest&) const = default;
};

struct Notification {
    NotificationRequest request;
};

inline constexpr const char* NotificationDefaultActionIdentifier =
    "com.apple.UNNotificationDefaultActionIdentifier";

struct NotificationResponse {
    Notification notification;
    std::string actionIdentifier;
};

class UserNotificationCenter;

class UserNotificationCenterDelegate {
  public:
    virtual ~UserNotificationCenterDelegate() = default;
    // The user responded to a notification (clicked it); call the completion once.
    virtual void didReceiveNotificationResponse(UserNotificationCenter& center,
                                                const NotificationResponse& response,
                                                OnceClosure completionHandler) = 0;
    // A notification arrives while this program is in front.
    virtual void willPresentNotification(
        UserNotificationCenter& center, const Notification& notification,
        OnceCallback<void(std::uint64_t presentationOptions)> completionHandler) = 0;
};

class UserNotificationCenter {
  public:
    using AuthorizationCompletion = OnceCallback<void(bool granted, std::optional<Error> error)>;
    using AddCompletion = OnceCallback<void(std::optional<Error> error)>;

    virtual ~UserNotificationCenter() = default;

    // The environment's center; the same object at every call.
    static std::shared_ptr<UserNotificationCenter> currentNotificationCenter();

    // The center holds its delegate weakly.
    void setDelegate(std::weak_ptr<UserNotificationCenterDelegate> delegate) {
        delegate_ = std::move(delegate);
    }
    std::shared_ptr<UserNotificationCenterDelegate> delegate() const { return delegate_.lock(); }

    // Both return at once and call their completion once, later.
    virtual void requestAuthorizationWithOptions(std::uint64_t options,
                                                 AuthorizationCompletion completion) = 0;
    virtual void addNotificationRequest(NotificationRequest request, AddCompletion completion) = 0;

  private:
    std::weak_ptr<UserNotificationCenterDelegate> delegate_;
};

} // namespace platform
