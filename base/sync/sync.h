// The concurrency kit, on an injectable Clock. Every blocking wait takes a Context and ends when
// it is done; no callback ever runs under one of the kit's locks.
//
//   context.h   Context, WithCancel / WithDeadline / WithTimeout / WithStopToken, done callbacks
//   signal.h    Signal (one-shot), WaitGroup (reusable)
//   queue.h     BoundedQueue<T> with close
//   timer.h     AfterFunc / Timer, Ticker
//   select.h    Select: the first ready of several sources (contexts, queues, tickers, signals)
//   waitable.h  the shared waiter mechanism behind all of them
#pragma once

#include "base/sync/context.h"
#include "base/sync/queue.h"
#include "base/sync/select.h"
#include "base/sync/signal.h"
#include "base/sync/timer.h"
#include "base/sync/waitable.h"
