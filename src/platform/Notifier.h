#pragma once
// Message boxes. The window shows them as dialogs, the command-line tools as
// one stderr line, tests record them.
#include <mutex>
#include <string>
#include <vector>

namespace brisa::platform {

enum class MessageIcon { None, Information, Warning, Error, Question };

struct Message {
    std::string text;
    std::string caption;
    MessageIcon icon = MessageIcon::None;
    // True where the operator must close the box before the caller goes on.
    bool wait = true;

    bool operator==(const Message&) const = default;
};

class Notifier {
public:
    virtual ~Notifier() = default;
    // Returns when the message has been shown (and closed, when msg.wait).
    virtual void show(const Message& msg) = 0;
};

// Prints "caption: text" (or the text alone) to stderr.
class StderrNotifier final : public Notifier {
public:
    void show(const Message& msg) override;
};

// Keeps every message; for tests. Thread-safe.
class RecordingNotifier final : public Notifier {
public:
    void show(const Message& msg) override;
    std::vector<Message> messages() const;
    std::vector<std::string> texts() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<Message> messages_;
};

// The calling thread's notifier, else the process-wide one; a StderrNotifier until one is installed.
Notifier& notifier();
// Installs n (not owned; nullptr restores the default). Returns the previous one.
Notifier* setNotifier(Notifier* n);

// A notifier for the calling thread alone, ahead of the process-wide one
// (nullptr: none). A station runs several jobs in one process and tells their
// boxes apart this way; a job thread takes the one of the thread that started it.
Notifier* threadNotifier();
void setThreadNotifier(Notifier* n);

// The boxes every subsystem uses.
void showMessage(const std::string& text, const std::string& caption = "", MessageIcon icon = MessageIcon::None,
                 bool wait = true);
// "Error: " + reason, caption "Error!", error icon.
void showError(const std::string& reason, bool wait = true);
// The generic box of unexpected internal failures: "This is a WPF pop-up message!", caption "Popup".
void showPopup(bool wait = true);

inline constexpr const char* kPopupText = "This is a WPF pop-up message!";
inline constexpr const char* kPopupCaption = "Popup";

}  // namespace brisa::platform
