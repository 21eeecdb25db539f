// tel:, sip: and callto: links: the number a link names, its hand-over from a second start of the program to
// the running one (a local socket in the user's own runtime folder, beside the single-instance lock), and
// its dialling by the softphone once the agent is signed in.
#pragma once

#include <QString>
#include <QStringList>

namespace LinkHandOff {

// The number a tel:, sip: or callto: link names (without separators); empty for any other argument and
// for a link that names no diallable number.
QString NumberOfLink(const QString &argument);
// Whether arguments (the program's, without its name) hold a link, and the number it names.
bool FindLink(const QStringList &arguments, QString *number);
// Gives number to the running copy listening at socketPath; true once it was delivered.
bool HandOver(const QString &socketPath, const QString &number);
// Takes links from later starts at socketPath (only the user can reach it). Each link is dialled at once
// when the agent is signed in, otherwise once the agent has signed in.
bool Listen(const QString &socketPath);
// Dials number as the dial pad would, now or after the sign-in.
void Dial(const QString &number);
// The number waiting for the sign-in; empty when none.
QString Pending();

} // namespace LinkHandOff
