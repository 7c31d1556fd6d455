// velarin-wire: shows how the protocol library reads one JSON text, and how it writes it back.

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "velarin/shared/input_event.h"
#include "velarin/shared/messages.h"

namespace {

// report and main carry out the exit statuses and line formats promised here, so they have to
// change together with this text.
constexpr std::string_view kHelp = R"(Usage: velarin-wire KIND < message.json

Reads one JSON text from standard input and reads it the way Velarin Host does.

KIND is one of:
  server   a signaling message sent by the server to a participant
  client   a signaling message sent by a participant (host or collaborator) to the server
  input    a remote input event, as found under "event" in an "input" relay payload

Output on success (exit status 0), two lines:
  debug: <the value's debug rendering, as it appears in the host's debug log lines>
  wire: <the canonical written form: compact, "type" first, fields in declaration order,
        absent optional values as null (keys added later, such as "ice_servers" and the
        resume keys, left out instead), relay payload keys in ascending byte order>
For input events the product itself never writes them; the wire line is the same canonical form,
which a collaborator program may send as is.

Output on a reading error (exit status 1), one line:
  error: <the first problem found, as the host or server reports it>

Exit status 2: wrong usage, or standard input could not be read.

Options:
  -h, --help   show this text
)";

// debug and to_json are called unqualified on a T, so the overloads for each message type are
// picked at instantiation and the three kinds share one output format.
template <class T>
int report(const velarin::Result<T>& value) {
  if (!value) {
    // A reading error goes to standard output because it is a result of the tool; usage errors go
    // to standard error with status 2.
    std::cout << "error: " << value.message() << "\n";
    return 1;
  }
  std::cout << "debug: " << debug(*value) << "\n";
  std::cout << "wire: " << to_json(*value) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Help counts only as the sole argument: "server --help" makes argc 3 and ends as wrong usage.
  if (argc == 2 && (std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help")) {
    std::cout << kHelp;
    return 0;
  }
  if (argc != 2) {
    std::cerr << "velarin-wire: expected exactly one KIND (server, client or input); see --help\n";
    return 2;
  }
  std::string_view kind = argv[1];
  // Checked before any input is read, so a misspelt KIND fails at once instead of waiting for
  // standard input to end.
  if (kind != "server" && kind != "client" && kind != "input") {
    std::cerr << "velarin-wire: unknown KIND \"" << kind << "\" (expected server, client or input)\n";
    return 2;
  }

  // Stream buffer iterators keep the whitespace that >> would skip, so the parser gets the text
  // whole, a final newline included.
  std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  if (std::cin.bad()) {
    std::cerr << "velarin-wire: could not read standard input\n";
    return 2;
  }

  if (kind == "server") return report(velarin::parse_server_message(text));
  if (kind == "client") return report(velarin::parse_client_message(text));
  // After the check above, input is the one kind left here.
  return report(velarin::parse_input_event(std::string_view(text)));
}
