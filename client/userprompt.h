#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

namespace Instora::Client {

class UserPromptPrivate;

// A question of the service to the user, asked while a package call runs. The front end
// answers it with replyChoice, replyText or cancel; the library sends the answer back as
// the reply to the service's question. Owned by the job that announced it.
class UserPrompt : public QObject
{
    Q_OBJECT
    Q_PROPERTY(Type type READ type CONSTANT)
    Q_PROPERTY(QString id READ id CONSTANT)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString message READ message CONSTANT)
    Q_PROPERTY(QString defaultAnswer READ defaultAnswer CONSTANT)
    Q_PROPERTY(QStringList choices READ choices CONSTANT)
    Q_PROPERTY(QString placeholderText READ placeholderText CONSTANT)
    Q_PROPERTY(bool completed READ isCompleted)
    Q_PROPERTY(bool canceled READ isCanceled)
    Q_PROPERTY(QString answer READ answer)
public:
    enum class Type { Choice = 0, Text = 1, DirectoryPath = 2, FilePath = 3 };
    Q_ENUM(Type)

    UserPrompt(Type type, const QString &id, const QString &title, const QString &message,
               const QString &defaultAnswer, const QStringList &choices,
               const QString &placeholderText, QObject *parent = nullptr);
    ~UserPrompt() override;

    Type type() const;
    QString id() const;
    QString title() const;
    QString message() const;
    QString defaultAnswer() const;
    QStringList choices() const;
    QString placeholderText() const;
    bool isCompleted() const;
    bool isCanceled() const;
    QString answer() const;

public slots:
    // Both store the answer and emit completed; neither checks the type or the choices.
    void replyChoice(const QString &choice);
    void replyText(const QString &text);
    void cancel();

signals:
    void completed();
    void canceled();

private:
    std::unique_ptr<UserPromptPrivate> d;
};

} // namespace Instora::Client
