// ThreadSanitizer cannot see std::atomic_thread_fence, and Asio's reference counts release
// with one: the last holder's delete is reported as racing with the other holders' decrements.
// This silences that report alone, for every test program under -fsanitize=thread.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
    return "race:boost::asio::detail::ref_count_down\n";
}
#endif
