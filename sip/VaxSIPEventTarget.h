// TVaxSIPEventTarget: the receiver of the engine events that the user agent forwards (the softphone window).
#pragma once

#include <QString>

// One handler per forwarded event, named as the softphone names it; each does nothing unless overridden.
class TVaxSIPEventTarget {
public:
    virtual ~TVaxSIPEventTarget() = default;

    virtual void OnVaxInitialize() {}
    virtual void OnVaxUnInitialize() {}

    virtual void OnConnectingToRegister() {}
    virtual void OnTryingToRegister() {}
    virtual void OnFailToRegister(int /*StatusCode*/, const QString & /*ReasonPhrase*/) {}
    virtual void OnSuccessToRegister() {}
    virtual void OnConnectingToReRegister() {}
    virtual void OnTryingToReRegister() {}
    virtual void OnFailToReRegister(int /*StatusCode*/, const QString & /*ReasonPhrase*/) {}
    virtual void OnSuccessToReRegister() {}
    virtual void OnTryingToUnRegister() {}
    virtual void OnFailToUnRegister() {}
    virtual void OnSuccessToUnRegister() {}

    virtual void OnTryingToRegisterREC() {}
    virtual void OnFailToRegisterREC(int /*StatusCode*/, const QString & /*ReasonPhrase*/) {}
    virtual void OnSuccessToRegisterREC() {}
    virtual void OnTryingToReRegisterREC() {}
    virtual void OnFailToReRegisterREC(int /*StatusCode*/, const QString & /*ReasonPhrase*/) {}
    virtual void OnSuccessToReRegisterREC() {}
    virtual void OnTryingToUnRegisterREC() {}
    virtual void OnFailToUnRegisterREC() {}
    virtual void OnSuccessToUnRegisterREC() {}

    virtual void OnDialCallStarted(int /*LineNo*/, const QString & /*CallerName*/,
                                   const QString & /*CallerId*/, const QString & /*DialNo*/) {}
    virtual void OnDialingCall(int /*LineNo*/, int /*StatusCode*/, const QString & /*ReasonPhrase*/) {}
    virtual void OnDialCallFailed(int /*LineNo*/, int /*StatusCode*/, const QString & /*ReasonPhrase*/,
                                  const QString & /*Contact*/) {}
    virtual void OnConnectedCall(int /*LineNo*/, const QString & /*ToRTPIP*/, int /*ToRTPPort*/) {}
    virtual void OnHungupCall(int /*LineNo*/) {}

    virtual void OnIncomingCallStarted(const QString & /*CallId*/, const QString & /*CallerName*/,
                                       const QString & /*CallerId*/) {}
    virtual void OnIncomingCallEnded(const QString & /*CallId*/) {}
    virtual void OnRingToneStarted(const QString & /*CallId*/) {}
    virtual void OnRingToneEnded(const QString & /*CallId*/) {}

    virtual void OnTransferCallAccepted(int /*LineNo*/) {}
    virtual void OnTransferCallFailed(int /*LineNo*/, int /*StatusCode*/, const QString & /*ReasonPhrase*/) {}
    virtual void OnPlayWaveDone(int /*LineNo*/) {}
    virtual void OnDigitDTMF(int /*LineNo*/, const QString & /*Digit*/) {}

    // bIsHuman arrives as -1 for true and 0 for false.
    virtual void OnDetectedAMD(int /*LineNo*/, int /*bIsHuman*/) {}

    virtual void OnServerConnectingREC(int /*LineNo*/, int /*StatusCode*/, const QString & /*ReasonPhrase*/) {
    }
    virtual void OnServerConnectedREC(int /*LineNo*/) {}
    virtual void OnServerFailedREC(int /*LineNo*/, int /*StatusCode*/, const QString & /*ReasonPhrase*/) {}
    virtual void OnServerHungupREC(int /*LineNo*/) {}

    virtual void OnAudioDeviceMicVU(int /*LevelVU*/) {}
    virtual void OnAudioDeviceSpkVU(int /*LevelVU*/) {}
};
