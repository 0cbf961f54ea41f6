#pragma once
// Standard input of a program without a console of its own: once the
// start-up has attached to the parent's console (which points standard
// output and error at it), the console's input becomes descriptor 0, which
// the text console reads, unless the caller redirected it (a pipe or a file).

namespace quillory::console_streams {

// Points standard input at the attached console when it has no usable
// handle. Nothing to do where a program always has its terminal.
void bind_input_to_console();

}  // namespace quillory::console_streams
