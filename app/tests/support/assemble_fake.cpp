/*
 * Gives the session the caller's own fakes as its media and input, without waiting and without
 * failing.
 */
#include "session_test_base.h"

namespace velarin::app::testing {

boost::asio::awaitable<Result<session::SessionIo>> assemble_fake(std::shared_ptr<FakeMedia> media,
                                                                 std::shared_ptr<FakeInput> input) {
  co_return session::SessionIo{std::move(media), std::move(input)};
}

}  // namespace velarin::app::testing
