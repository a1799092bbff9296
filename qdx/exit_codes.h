#pragma once

// The exit codes of qdx, one meaning each, so scripts can branch on them.
namespace ExitCode {
inline constexpr int Ok = 0;                // ReplyStatus 0; a run that balanced within --max-errors
inline constexpr int GatewayStatus = 1;     // the gateway answered with a status other than 0; a run with
                                            // more errors than --max-errors; a refused session operation
inline constexpr int Usage = 2;             // bad command line or input: nothing was sent
inline constexpr int SendFailed = 3;        // the send was refused (non-zero return code) or the library
                                            // raised an error
inline constexpr int TimedOut = 4;          // no reply within --timeout (ReplyStatus 3, substatus 19)
inline constexpr int Unbalanced = 5;        // run: sent != replied + timed out + cancelled + failed
inline constexpr int ThresholdBroken = 6;   // run: a --threshold was not met (each broken one is printed
                                            // with its limit and the value)
inline constexpr int ExpectationFailed = 7; // a reply did not meet an expectation of its line (send: the
                                            // reply; run: any reply, when nothing graver happened)
inline constexpr int ReplayDiffers = 8;     // replay: a reply differed from the recorded one, was missing
                                            // or was a new error
inline constexpr int Interrupted = 130;     // run: stopped by SIGINT/SIGTERM; the summary is still printed
} // namespace ExitCode
