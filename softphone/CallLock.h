// The lock shown beside a call's state (in the softphone and in the screen pop's clock area) while the
// call's voice is encrypted; a plain call shows nothing.
#pragma once

class QLabel;

namespace CallLock {

// Whether the softphone's current call is connected with its voice encrypted.
bool CallEncrypted();
// Puts the lock (on) just before the text of label, which moves over to make room, or takes it away. The
// lock is a sibling of label named "<label's name>Lock", made on first use. Call it after every change
// of label's geometry.
void Show(QLabel *label, bool on);

} // namespace CallLock
