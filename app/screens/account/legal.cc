// The operator's privacy policy and terms of use, in English and Russian. A line starting "# "
// is a section heading; every other non-empty line is a paragraph.
#include "app/screens/account/account.h"

namespace zivo::screens {

namespace {

// The English privacy policy. Like the other three texts, this raw string opens and closes with a
// line break, so its first and last lines are empty. By the format above they yield neither a
// heading nor a paragraph. A heading is only recognised when "# " starts the line, so an indented
// heading would become a paragraph.
constexpr std::string_view kPrivacyEn = R"(
# What this policy covers
This policy explains what Zivo VPN, the app and the service that runs it on your PC, does with information about you and your device.
# What we do not collect
We do not log the websites you visit, the content of your traffic, the DNS queries you make or the addresses you connect to through the tunnel.
We do not sell, rent or share information about you with advertisers.
# What the app sends
When the app registers this PC it sends the device's public key, the app's version and the country of your network, so that we can give you servers and keep your account.
Once a day after a connection the app reports that the device was active. It also reports whether a connection attempt worked, how long it took and which kind of connection was used, without your address, so that we can fix servers that fail.
# Problem reports
A problem report is sent only when you press "Send". It holds your note, the last connection attempts, the state of the app and the end of the service's log. Reports are kept for 90 days and then deleted.
# Your account
Your account is identified by a random key made on this PC and by its restore code. Anyone who has the restore code can move the account to another PC, so keep it to yourself.
# Questions
Write to us through the support chat in Settings; we answer questions about this policy and delete your account's data on request.
)";

// The Russian privacy policy keeps the same six headings as the English one, in the same order.
// When a section is added, removed or reworded in one language, the other has to change with it,
// or readers of the two languages see different policies.
constexpr std::string_view kPrivacyRu = R"(
# О чём эта политика
Эта политика объясняет, что Zivo VPN — приложение и служба, которая работает на вашем ПК, — делает со сведениями о вас и вашем устройстве.
# Что мы не собираем
Мы не записываем сайты, которые вы посещаете, содержимое вашего трафика, ваши DNS-запросы и адреса, к которым вы подключаетесь через туннель.
Мы не продаём, не сдаём в аренду и не передаём сведения о вас рекламодателям.
# Что отправляет приложение
При регистрации этого ПК приложение отправляет открытый ключ устройства, версию приложения и страну вашей сети, чтобы мы могли выдать вам серверы и сохранить ваш аккаунт.
Раз в день после подключения приложение сообщает, что устройство было активно. Оно также сообщает, удалась ли попытка подключения, сколько она длилась и какой тип подключения использовался, — без вашего адреса, чтобы мы могли чинить неисправные серверы.
# Отчёты о проблемах
Отчёт о проблеме отправляется, только когда вы нажимаете «Отправить». В нём ваша заметка, последние попытки подключения, состояние приложения и конец журнала службы. Отчёты хранятся 90 дней, затем удаляются.
# Ваш аккаунт
Ваш аккаунт определяется случайным ключом, созданным на этом ПК, и его кодом восстановления. Любой, у кого есть код восстановления, может перенести аккаунт на другой ПК, поэтому никому его не сообщайте.
# Вопросы
Напишите нам в чат поддержки в настройках: мы ответим на вопросы об этой политике и по запросу удалим данные вашего аккаунта.
)";

// The English terms of use. The section on changes points to "the date below", which is not part
// of this text. That date is the line returned by legalDateLine, so a screen showing the terms is
// expected to show that line after them.
constexpr std::string_view kTermsEn = R"(
# Agreement
By installing or using Zivo VPN you accept these terms. If you do not accept them, do not use the app.
# The service
Zivo VPN carries your PC's traffic through an encrypted tunnel to our servers. We try to keep the servers available but do not promise that the service is always available, fast or free of faults.
# Fair use
Do not use the service to break the law, to attack or scan other networks, to send spam or to spread malware. We may limit or close an account used in these ways.
# Your account
You are responsible for keeping your restore code safe. Whoever enters it takes over the account.
# Changes
We may change the app, the servers and these terms. The date below shows when the terms last changed; using the app after a change means you accept the new terms.
# Liability
The app is provided as it is. As far as the law allows, we are not liable for losses that come from using it or from not being able to use it.
)";

// The Russian terms have the same six sections as the English ones, in the same order, and their
// section on changes also relies on the date line from legalDateLine.
constexpr std::string_view kTermsRu = R"(
# Соглашение
Устанавливая или используя Zivo VPN, вы принимаете эти условия. Если вы их не принимаете, не пользуйтесь приложением.
# Сервис
Zivo VPN передаёт трафик вашего ПК через зашифрованный туннель на наши серверы. Мы стараемся поддерживать серверы в рабочем состоянии, но не обещаем, что сервис всегда доступен, быстр и работает без сбоев.
# Добросовестное использование
Не используйте сервис, чтобы нарушать закон, атаковать или сканировать чужие сети, рассылать спам или распространять вредоносные программы. Мы можем ограничить или закрыть аккаунт, который так используется.
# Ваш аккаунт
Вы отвечаете за сохранность своего кода восстановления. Тот, кто его введёт, получит ваш аккаунт.
# Изменения
Мы можем изменять приложение, серверы и эти условия. Дата ниже показывает, когда условия менялись в последний раз; пользуясь приложением после изменения, вы принимаете новые условия.
# Ответственность
Приложение предоставляется как есть. В пределах, допускаемых законом, мы не отвечаем за убытки от его использования или от невозможности им пользоваться.
)";

}  // namespace

// Picks one of the four texts: `privacy` chooses the policy over the terms, and `language` chooses
// Russian over English. The result views constexpr storage that lives for the whole program, so
// callers may keep the view without copying it.
std::string_view legalText(bool privacy, std::string_view language) {
  // Only the exact code "ru" selects Russian. "RU", "ru-RU", an empty string or any other value
  // falls back to English, so a caller holding the code in another form has to normalise it first.
  const bool russian = language == "ru";
  if (privacy)
    return russian ? kPrivacyRu : kPrivacyEn;
  return russian ? kTermsRu : kTermsEn;
}

std::string_view legalDateLine(std::string_view language) {
  // Uses the same exact "ru" test as legalText, so when both get the same code, the date line
  // comes in the same language as the text it follows.
  return language == "ru" ? "Последнее обновление: декабрь 2026" : "Last updated: December 2026";
}

}  // namespace zivo::screens
