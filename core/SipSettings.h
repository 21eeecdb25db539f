// How the phone reaches the SIP server and protects its calls: the keys sipTransport, sipTlsCaFile and
// mediaEncryption of section [base], and why a combination of them cannot be signed in with.
#pragma once

#include <QString>

struct SipSecuritySettings {
    QString transport = QStringLiteral("udp");                             // udp | tcp | tls
    QString caFile = QStringLiteral("/etc/ssl/certs/ca-certificates.crt"); // what a TLS server chains to
    QString mediaEncryption = QStringLiteral("none");                      // none | srtp | dtls
};

// The agent's message when the phone must not start with these settings, else empty: an unknown value,
// SDES keys (srtp) that would travel outside TLS, or TLS without a readable CA file.
QString SipSecurityProblem(const SipSecuritySettings &settings);
