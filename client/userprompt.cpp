/*
 * Holds one question from the service and the user's reply to it. The back end builds the prompt
 * from the message and passes it to the call's question handler; a reply or a cancel then updates
 * the private state and emits completed or canceled, which tells the listener to read the outcome.
 */
#include "client/userprompt.h"

namespace Instora::Client {

class UserPromptPrivate
{
public:
    UserPrompt *prompt = nullptr;
    UserPrompt::Type type = UserPrompt::Type::Choice;
    QString id;
    QString title;
    QString message;
    QString defaultAnswer;
    // Split at commas by the back end: "yes,no" gives two entries, and an empty text gives one
    // empty entry.
    QStringList choices;
    QString placeholderText;
    QString answer;
    bool completed = false;
    bool canceled = false;

    void setAnswer(const QString &text)
    {
        // Both values are set before the signal, so a directly connected slot sees the final
        // answer. The emit stays last because such a slot may delete the prompt, and this object
        // with it.
        answer = text;
        completed = true;
        emit prompt->completed();
    }
    void setCanceled()
    {
        // Leaves answer and completed as they were.
        canceled = true;
        emit prompt->canceled();
    }
};

UserPrompt::UserPrompt(Type type, const QString &id, const QString &title, const QString &message,
                       const QString &defaultAnswer, const QStringList &choices,
                       const QString &placeholderText, QObject *parent)
    : QObject(parent), d(std::make_unique<UserPromptPrivate>())
{
    d->prompt = this;
    d->type = type;
    d->id = id;
    d->title = title;
    d->message = message;
    d->defaultAnswer = defaultAnswer;
    d->choices = choices;
    d->placeholderText = placeholderText;
}

UserPrompt::~UserPrompt() = default;

UserPrompt::Type UserPrompt::type() const { return d->type; }
QString UserPrompt::id() const { return d->id; }
QString UserPrompt::title() const { return d->title; }
QString UserPrompt::message() const { return d->message; }
QString UserPrompt::defaultAnswer() const { return d->defaultAnswer; }
QStringList UserPrompt::choices() const { return d->choices; }
QString UserPrompt::placeholderText() const { return d->placeholderText; }
bool UserPrompt::isCompleted() const { return d->completed; }
bool UserPrompt::isCanceled() const { return d->canceled; }
QString UserPrompt::answer() const { return d->answer; }

void UserPrompt::replyChoice(const QString &choice)
{
    // The text is stored as given, without comparing it with choices.
    d->setAnswer(choice);
}

void UserPrompt::replyText(const QString &text)
{
    d->setAnswer(text);
}

void UserPrompt::cancel()
{
    d->setCanceled();
}

} // namespace Instora::Client
