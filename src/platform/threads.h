// Starting the helper threads of a run. They leave the signals that end a run (SIGINT, SIGTERM,
// SIGHUP) to the main thread, which tests its flag between pulses, so that a stop always ends
// the run the same way.
#pragma once

#include <pthread.h>

#include <csignal>
#include <system_error>
#include <thread>
#include <utility>

// Starts f(args...) in *thread with the stop signals blocked there; false when no thread could be
// started.
template <class F, class... A>
bool StartThreadWithoutSigint(std::thread* thread, F&& f, A&&... args) {
    sigset_t blocked;
    sigset_t previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    bool started = true;
    try {
        *thread = std::thread(std::forward<F>(f), std::forward<A>(args)...);
    } catch (const std::system_error&) {
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started;
}
