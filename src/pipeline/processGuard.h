// How the process meets the world outside the run: its standard descriptors, the signals that
// end a run, output names the system cannot hold.
//
// Each function is called once, at start-up or at the end of the loop, by main.
#pragma once

// The first thing a run does. Opens /dev/null on each of the descriptors 0, 1 and 2 that is
// closed, so that no file the run opens takes one of them and receives the console output.
// Ignores SIGPIPE and SIGXFSZ: the console is a side channel whose closed pipe must not end
// the run, and a file size limit becomes a failed write that the writer of that file reports.
void GuardProcess();

// SIGINT, SIGTERM and SIGHUP all call stop, which ends the run between two pulses. They stay
// with it after the loop, so that a further signal while the outputs are written changes
// nothing. With `restart` interrupted system calls are restarted; without it (while the inputs
// are opened) a call that waits, such as the opening of a FIFO nobody writes, gives up.
void InstallStopSignals(void (*stop)(int), bool restart);

// 1 when prefix + suffix is a name the system can hold (a path of at most PATH_MAX - 1 bytes,
// a last component within the folder's name limit); otherwise 0 after a message on standard
// error naming the file.
int OutputNameFits(const char* prefix, const char* suffix);

// The exit status that the environment variable ORVELIS_INPUT_ERROR_STATUS asks for a run whose
// input ended on a format or read error (a whole number from 2 to 125), for scripts that must
// tell such a run from a complete one; 0 when the variable is not set or empty (such a run then
// ends with status 0), -1 after a message on standard error when it holds anything else.
int InputErrorStatus();
