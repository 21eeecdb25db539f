// The HTTP server of the local command listener, on threads of its own, bound to loopback.
#pragma once

#include "core/FCtrl.h"

#include <functional>

class LocalListener {
public:
    using Handler =
        std::function<ListenerAnswer(const QString &path, const QList<QPair<QString, QString>> &params)>;
    explicit LocalListener(Handler handler) : m_handler(std::move(handler)) {}
    ~LocalListener() = default;

private:
    Handler m_handler;
};
