/*
 * Sends each message to one notifier picked at the moment of the call: the thread's own, else the
 * process-wide one, else stderr. showError and showPopup go through showMessage, so they follow
 * the same choice. Installed notifiers are held as plain pointers and must outlive their use.
 */
#include "platform/Notifier.h"

#include <atomic>

#include "platform/Diagnostics.h"

namespace brisa::platform {
namespace {

StderrNotifier defaultNotifier;
std::atomic<Notifier*> current{nullptr};
thread_local Notifier* forThisThread = nullptr;

}  // namespace

void StderrNotifier::show(const Message& msg) {
    diag(msg.caption.empty() ? msg.text : msg.caption + ": " + msg.text);
}

void RecordingNotifier::show(const Message& msg) {
    std::lock_guard lock(mutex_);
    messages_.push_back(msg);
}

// Returns a copy made under the lock, so the caller can go through it while other threads add
// messages.
std::vector<Message> RecordingNotifier::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

std::vector<std::string> RecordingNotifier::texts() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& m : messages_) out.push_back(m.text);
    return out;
}

void RecordingNotifier::clear() {
    std::lock_guard lock(mutex_);
    messages_.clear();
}

Notifier* threadNotifier() { return forThisThread; }

void setThreadNotifier(Notifier* n) { forThisThread = n; }

Notifier& notifier() {
    if (forThisThread) return *forThisThread;
    // Loaded once, so the pointer tested is the pointer used even if another thread calls
    // setNotifier in between.
    Notifier* n = current.load();
    return n ? *n : defaultNotifier;
}

// The result is null when none was installed; passing it back restores that state.
Notifier* setNotifier(Notifier* n) { return current.exchange(n); }

void showMessage(const std::string& text, const std::string& caption, MessageIcon icon, bool wait) {
    notifier().show(Message{text, caption, icon, wait});
}

void showError(const std::string& reason, bool wait) {
    showMessage("Error: " + reason, "Error!", MessageIcon::Error, wait);
}

void showPopup(bool wait) { showMessage(kPopupText, kPopupCaption, MessageIcon::Information, wait); }

}  // namespace brisa::platform
