#pragma once

// Settings of the whole process, not of one client object: a program sets them once at its start,
// before it makes clients, and every client of the process follows them. They are the only switches
// of the library's lower layers a program reaches (docs/architecture.md, "Process-wide settings").
namespace GatewaySettings {

// Keep the session token of a network gateway in a file between runs (mode 0600, in the user's
// runtime folder), for programs where each run is a new client, as qdx. Off unless switched on.
void setSessionTokensKeptBetweenRuns(bool kept);
bool sessionTokensKeptBetweenRuns();

// How long a network gateway's no-wait request waits for its reply before it counts as timed out;
// 0 restores the default (120 s).
void setNoWaitDeadlineMs(int milliseconds);
int noWaitDeadlineMs();

} // namespace GatewaySettings
