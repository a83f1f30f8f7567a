// The demo's per-user state folder (owner-only) and the files it keeps
// there: the self-signed TLS identity and the diagnostic server's
// credentials. Main thread only.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

// $XDG_STATE_HOME/dedovizer-demo, else ~/.local/state/dedovizer-demo; "" when
// neither variable gives an absolute base.
std::string DemoStateFolder();

// Creates every missing folder of path; the last one (and any it creates)
// with mode 0700. An existing last folder must be ours and is narrowed to
// 0700. False with a one-line reason in error.
bool MakeStateFolder(const std::string& path, std::string& error);

// Writes through a new file of the given mode next to path, then renames it
// over path, so a reader never sees half a file. write returns false on
// failure.
bool WriteStateFile(const std::string& path, unsigned int mode, const std::function<bool(FILE*)>& write,
                    std::string& error);

// "what path: strerror(errno)".
std::string ErrnoText(const std::string& what, const std::string& path);
