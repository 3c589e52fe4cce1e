-- ZoAlternateUniverseSupport: transit queues for Lua code.
--
--   makeTransitQueue()  a new queue object:
--     queue:enqueue(value)            any value that cargo carries (nil,
--                                     booleans, numbers, strings, tables of
--                                     those, queues, main-thread actions)
--     queue:dequeue(wait, timeout)    the next value, or nothing; waits when
--                                     `wait` is true, for ever unless a
--                                     time-out in seconds above 0 is given
--     queue:count()                   values waiting
-- Queues are shared by reference: one put in a job or another queue reaches
-- the other side as the same queue.

local native = require "C:ZoAlternateUniverseSupport_openNative"

local ZoAlternateUniverseSupport = {
  makeTransitQueue = native.makeTransitQueue,
}

export("ZoAlternateUniverseSupport", ZoAlternateUniverseSupport)
return ZoAlternateUniverseSupport
