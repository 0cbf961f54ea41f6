#pragma once
// Standard input, output and error of a program without a console of its
// own: after the start-up has attached to the parent's console, the C
// runtime's streams are pointed at it, except those the caller already
// redirected (a pipe or a file), which stay as they are.

namespace quillory::console_streams {

// Points every standard stream without a usable handle at the attached
// console. Nothing to do where a program always has its terminal.
void bind_to_console();

}  // namespace quillory::console_streams
