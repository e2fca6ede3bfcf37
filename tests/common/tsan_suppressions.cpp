// ThreadSanitizer cannot see std::atomic_thread_fence, and Asio's reference counts release
// with one: the last holder's delete is reported as racing with the other holders' decrements.
// The count is inlined into its callers, so the report names them instead: the type-erased
// executor's shared target is one. This silences those reports alone, for every test program
// under -fsanitize=thread.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
    return "race:boost::asio::detail::ref_count_down\n"
           "race:boost::asio::execution::detail::shared_target_executor::~shared_target_executor\n";
}
#endif
