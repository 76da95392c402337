#pragma once

namespace lumo {

// Returns once the autograd engine's thread of every device whose queue exists has let go of
// the graph tasks it finished.
//
// A backward on the device runs on the engine's thread for the device. That thread drops its
// reference to the graph task after it has woken the caller, and when the caller has gone on, the
// reference is the last one: the task then releases the Python objects it saved (the caller's
// context) on that thread, which takes the interpreter's lock for it. Should the interpreter be
// finalizing by then, the thread is ended inside that release and the process aborts
// ("terminate called without an active exception"). Run before finalization, with the
// interpreter's lock released: a task given to each such thread after those it finished is taken
// only once they have been let go of.
void AwaitAutogradWorkers();

}  // namespace lumo
