// The simulated UI Automation objects. Each remembers the thread that created it and refuses
// calls from any other; each counts itself among the desktop's live objects until released.
#include <functional>
#include <thread>
#include <utility>

#include "sim/desktop/desktop.hpp"
#include "sim/desktop/desktop_state.hpp"

namespace kelo::sim::desktop {

using support::err;

namespace {

using StatePtr = std::shared_ptr<detail::State>;
using ElementPtr = std::shared_ptr<Element>;

// COM is initialised per thread, whichever desktop is installed.
thread_local std::optional<ComApartment> t_apartment;

// Base of the simulated COM objects. It shares ownership of the state, so an object that outlives
// its Desktop still has a mutex, counters and elements to work with.
class Bound {
protected:
    // The count goes up through the member, because the parameter has been moved from by then. The
    // owning thread is whichever one runs this constructor.
    explicit Bound(StatePtr state) : state_(std::move(state)), thread_(std::this_thread::get_id()) { ++state_->live_uia; }
    ~Bound() { --state_->live_uia; }
    // An implicit copy would skip the increment yet still run the destructor's decrement, and the
    // live count would drift.
    Bound(const Bound&) = delete;
    Bound& operator=(const Bound&) = delete;

    // Public entry points call this first, before they take the mutex. The refusal is counted as
    // well as returned, so a test notices a wrong-thread call even when the calling code swallows
    // the error.
    support::Result<void, Error> on_own_thread() const {
        if (std::this_thread::get_id() == thread_) return {};
        ++state_->wrong_thread;
        return err(Error{hr::wrong_thread});
    }

    StatePtr state_;
    std::thread::id thread_;
};

// A condition is a predicate over one element. It receives the state at test time, so it sees
// current values and not those from when the condition was created.
class SimCondition final : public UiaCondition, Bound {
public:
    using Test = std::function<bool(const detail::State&, const Element&)>;
    SimCondition(StatePtr state, Test test) : Bound(std::move(state)), test_(std::move(test)) {}
    // Takes no lock and makes no thread check: find_first does both once before its walk and then
    // calls this for the candidates.
    bool holds(const detail::State& state, const Element& element) const { return test_(state, element); }
    // Bound is a private base, so this is how find_first and create_and_condition reach the thread
    // check on a condition passed to them.
    support::Result<void, Error> check() const { return on_own_thread(); }

private:
    Test test_;
};

class SimElement;
// Declared ahead because SimElement::find_first returns wrapped elements, while the body needs
// SimElement to be complete.
ComResult<UiaElement> wrap(const StatePtr& state, const ElementPtr& element);

// Carries the behaviour shared by the four pattern classes. The PatternId given at construction
// selects the effect; the derived classes add just their interface's method.
class PatternCore : protected Bound {
public:
    PatternCore(StatePtr state, ElementPtr element, PatternId pattern)
        : Bound(std::move(state)), element_(std::move(element)), pattern_(pattern) {}

protected:
    // The order of the steps decides what a test observes: thread, then liveness, then the call
    // count, then an injected failure, then the handler, and last the built-in effect. A call that
    // fails by injection is therefore counted, while one on a dead element or from the wrong
    // thread is not.
    support::Result<void, Error> call(std::u16string value = {}) {
        KELO_TRY_VOID(on_own_thread());
        std::lock_guard lock(state_->mutex);
        Element& e = *element_;
        if (!e.alive_) return err(Error{hr::element_not_available});
        auto& p = e.patterns_[pattern_];
        ++p.calls;
        if (const auto& failure = p.failures[static_cast<int>(PatternStep::call)]) return err(Error{*failure});
        if (p.handler) {
            auto handler = p.handler;  // the handler may change the element's patterns
            // The handler runs with the mutex held and replaces the built-in effect altogether.
            // For a value pattern, neither the enabled test nor the assignment below takes place,
            // so the handler has to do whatever it wants done.
            auto r = handler(e, PatternCall{pattern_, std::move(value)});
            if (!r) return err(Error{r.error()});
            return {};
        }
        switch (pattern_) {
            case PatternId::invoke:
                break;  // a disabled control ignores it, and so does one without a handler
            case PatternId::value:
                // A refused write leaves the old value in place.
                if (!e.enabled_) return err(Error{hr::element_not_enabled});
                e.value_ = std::move(value);
                break;
            case PatternId::expand_collapse:
                e.expanded_ = true;
                break;
            case PatternId::selection_item:
                // Selection is exclusive among siblings. The loop clears the element itself too,
                // so its own flag has to be set after it: with the second of three items selected,
                // selecting the third clears all three and then sets the third. An element without
                // a parent has no siblings to clear.
                if (e.parent_) {
                    for (std::size_t i = 0; i < e.parent_->child_count_locked(); ++i) {
                        e.parent_->child_locked(i)->selected_ = false;
                    }
                }
                e.selected_ = true;
                break;
        }
        return {};
    }

private:
    ElementPtr element_;
    PatternId pattern_;
};

// This class and the three after it inherit PatternCore's constructor and forward to call(). None
// of them keeps state of its own.
class SimInvokePattern final : public InvokePattern, PatternCore {
public:
    using PatternCore::PatternCore;
    support::Result<void, Error> invoke() override { return call(); }
};

class SimValuePattern final : public ValuePattern, PatternCore {
public:
    using PatternCore::PatternCore;
    // The view is copied into a string of its own, which call() can then move into the element or
    // hand to a handler.
    support::Result<void, Error> set_value(std::u16string_view value) override { return call(std::u16string(value)); }
};

class SimExpandCollapsePattern final : public ExpandCollapsePattern, PatternCore {
public:
    using PatternCore::PatternCore;
    support::Result<void, Error> expand() override { return call(); }
};

class SimSelectionItemPattern final : public SelectionItemPattern, PatternCore {
public:
    using PatternCore::PatternCore;
    support::Result<void, Error> select() override { return call(); }
};

// The untyped object between get_current_pattern and a typed pattern, much like the IUnknown that
// UI Automation returns. Having this extra step lets a test fail the interface query separately
// from fetching the pattern.
class SimPatternObject final : public UiaPatternObject, Bound {
public:
    SimPatternObject(StatePtr state, ElementPtr element, PatternId pattern)
        : Bound(std::move(state)), element_(std::move(element)), pattern_(pattern) {}

    ComResult<InvokePattern> query_invoke_pattern() override {
        return query<InvokePattern, SimInvokePattern>(PatternId::invoke);
    }
    ComResult<ValuePattern> query_value_pattern() override {
        return query<ValuePattern, SimValuePattern>(PatternId::value);
    }
    ComResult<ExpandCollapsePattern> query_expand_collapse_pattern() override {
        return query<ExpandCollapsePattern, SimExpandCollapsePattern>(PatternId::expand_collapse);
    }
    ComResult<SelectionItemPattern> query_selection_item_pattern() override {
        return query<SelectionItemPattern, SimSelectionItemPattern>(PatternId::selection_item);
    }

private:
    // Answers for the one pattern this object was made for and gives no_interface for the others.
    // Liveness is not tested here; a dead element is reported when the typed pattern is called.
    template <class Interface, class Impl>
    ComResult<Interface> query(PatternId wanted) {
        KELO_TRY_VOID(on_own_thread());
        std::lock_guard lock(state_->mutex);
        if (wanted != pattern_) return err(Error{hr::no_interface});
        const auto& failure = element_->patterns_[pattern_].failures[static_cast<int>(PatternStep::query_interface)];
        // An injected hr::ok stands for a query that reports success but hands back a null
        // pointer, a case callers must test for apart from an error.
        if (failure && *failure == hr::ok) return std::shared_ptr<Interface>();
        if (failure) return err(Error{*failure});
        // The new object binds itself to the current thread, which the check above has shown to be
        // this object's own.
        return std::shared_ptr<Interface>(std::make_shared<Impl>(state_, element_, pattern_));
    }

    ElementPtr element_;
    PatternId pattern_;
};

// A client's reference to an Element of the tree. A new one is made for each answer, so two
// references to the same element are different objects; compare node() to tell whether they mean
// the same one.
class SimElement final : public UiaElement, Bound {
public:
    SimElement(StatePtr state, ElementPtr element) : Bound(std::move(state)), element_(std::move(element)) {}

    const ElementPtr& node() const { return element_; }
    support::Result<void, Error> check() const { return on_own_thread(); }

    support::Result<std::u16string, Error> current_name() override {
        return read<std::u16string>(PropertyId::name, [this] { return state_->element_name(*element_); });
    }
    support::Result<std::u16string, Error> current_automation_id() override {
        return read<std::u16string>(PropertyId::automation_id, [this] { return element_->automation_id_; });
    }
    support::Result<std::u16string, Error> current_class_name() override {
        return read<std::u16string>(PropertyId::class_name, [this] { return element_->class_name_; });
    }
    support::Result<std::u16string, Error> current_localized_control_type() override {
        return read<std::u16string>(PropertyId::localized_control_type, [this] { return element_->control_type_; });
    }
    support::Result<bool, Error> current_is_enabled() override {
        return read<bool>(PropertyId::is_enabled, [this] { return element_->enabled_; });
    }
    support::Result<bool, Error> current_is_offscreen() override {
        // When no window is found for the element, its own flag alone decides.
        return read<bool>(PropertyId::is_offscreen, [this] {
            // Everything in a hidden or minimised window is off-screen.
            const detail::Window* w = state_->find(element_->window_);
            return element_->offscreen_ || (w && !w->shown());
        });
    }
    support::Result<Rect, Error> current_bounding_rectangle() override {
        return read<Rect>(PropertyId::bounding_rectangle, [this] { return state_->element_rect(*element_); });
    }
    support::Result<std::int32_t, Error> current_process_id() override {
        return read<std::int32_t>(PropertyId::process_id, [this] {
            const detail::Window* w = state_->find(element_->window_);
            // An element whose window cannot be found reports process 0.
            return static_cast<std::int32_t>(w ? w->process_id : 0);
        });
    }

    // Walks the tree depth first, parents before children and siblings in order, and returns the
    // first match. No match is a success with a null pointer, not an error.
    ComResult<UiaElement> find_first(TreeScope scope, const std::shared_ptr<UiaCondition>& condition) override {
        KELO_TRY_VOID(on_own_thread());
        // The cast gives null for a null pointer as well as for a condition of another
        // implementation, so both end as invalid_arg.
        auto* sim_condition = dynamic_cast<SimCondition*>(condition.get());
        if (!sim_condition) return err(Error{hr::invalid_arg});
        KELO_TRY_VOID(sim_condition->check());
        std::lock_guard lock(state_->mutex);
        if (!element_->alive_) return err(Error{hr::element_not_available});
        if (element_->find_first_failure_) return err(Error{*element_->find_first_failure_});
        // Bit 0x1 covers the starting element, 0x2 its direct children and 0x4 all levels below
        // it. A scope of 0x2 skips the start and tests depth 1; 0x1 and 0x4 together test the
        // whole subtree.
        const auto bits = static_cast<std::int32_t>(scope);
        ElementPtr found;
        // A std::function and not a plain lambda, because the body has to call itself by name.
        std::function<bool(const ElementPtr&, int)> visit = [&](const ElementPtr& e, int depth) {
            const bool in_scope = (depth == 0 && (bits & 0x1)) || (depth == 1 && (bits & 0x2)) ||
                                  (depth >= 1 && (bits & 0x4));
            // A dead element cannot match, but the walk still goes on to its children.
            if (in_scope && e->alive_ && sim_condition->holds(*state_, *e)) {
                found = e;
                return true;
            }
            // Without the descendants bit nothing deeper than depth 1 can be in scope, so the walk
            // stops there instead of visiting the rest of the tree.
            if (depth >= 1 && !(bits & 0x4)) return false;
            for (std::size_t i = 0; i < e->child_count_locked(); ++i) {
                if (visit(e->child_locked(i), depth + 1)) return true;
            }
            return false;
        };
        visit(element_, 0);
        if (!found) return std::shared_ptr<UiaElement>();
        return wrap(state_, found);
    }

    ComResult<UiaPatternObject> get_current_pattern(PatternId pattern) override {
        KELO_TRY_VOID(on_own_thread());
        std::lock_guard lock(state_->mutex);
        if (!element_->alive_) return err(Error{hr::element_not_available});
        auto it = element_->patterns_.find(pattern);
        // An element without the pattern answers success and no object, as UI Automation does.
        if (it == element_->patterns_.end()) return std::shared_ptr<UiaPatternObject>();
        const auto& failure = it->second.failures[static_cast<int>(PatternStep::get_pattern)];
        // As in the interface query, an injected hr::ok means success without an object; other
        // codes come back as errors.
        if (failure && *failure == hr::ok) return std::shared_ptr<UiaPatternObject>();
        if (failure) return err(Error{*failure});
        return std::shared_ptr<UiaPatternObject>(std::make_shared<SimPatternObject>(state_, element_, pattern));
    }

    support::Result<void, Error> set_focus() override {
        KELO_TRY_VOID(on_own_thread());
        std::lock_guard lock(state_->mutex);
        if (!element_->alive_) return err(Error{hr::element_not_available});
        if (element_->set_focus_failure_) return err(Error{*element_->set_focus_failure_});
        detail::Window* w = state_->find(element_->window_);
        // A missing window, an element that cannot take focus and a disabled one all give the same
        // hr::fail. Nothing has changed at that point, so a refused call leaves focus and
        // foreground alone.
        if (!w || !element_->focusable_ || !element_->enabled_) return err(Error{hr::fail});
        // The window holds the focused element weakly, so focus does not keep a removed element in
        // existence.
        w->focused = element_;
        state_->make_foreground(w->handle);
        return {};
    }

private:
    // Common path of the property getters. The value comes as a callable so that it is computed
    // after the checks have passed and while the mutex is held; the result is returned by value
    // and stays usable after unlocking.
    template <class T, class F>
    support::Result<T, Error> read(PropertyId property, F value) {
        KELO_TRY_VOID(on_own_thread());
        std::lock_guard lock(state_->mutex);
        if (!element_->alive_) return err(Error{hr::element_not_available});
        if (auto it = element_->property_failures_.find(property); it != element_->property_failures_.end()) {
            return err(Error{it->second});
        }
        return T(value());
    }

    ElementPtr element_;
};

ComResult<UiaElement> wrap(const StatePtr& state, const ElementPtr& element) {
    return std::shared_ptr<UiaElement>(std::make_shared<SimElement>(state, element));
}

// The element behind a UiaElement of this desktop (nullptr for a foreign one).
SimElement* as_sim(const std::shared_ptr<UiaElement>& element) { return dynamic_cast<SimElement*>(element.get()); }

class SimWalker final : public UiaTreeWalker, Bound {
public:
    explicit SimWalker(StatePtr state) : Bound(std::move(state)) {}

    // Both the walker and the element passed in must belong to the calling thread; node_of checks
    // the element. Having no children is a success with a null pointer.
    ComResult<UiaElement> get_first_child_element(const std::shared_ptr<UiaElement>& element) override {
        KELO_TRY_VOID(on_own_thread());
        KELO_TRY(node, node_of(element));
        std::lock_guard lock(state_->mutex);
        if (!node->alive_) return err(Error{hr::element_not_available});
        if (node->first_child_failure_) return err(Error{*node->first_child_failure_});
        if (node->child_count_locked() == 0) return std::shared_ptr<UiaElement>();
        return wrap(state_, node->child_locked(0));
    }

    ComResult<UiaElement> get_next_sibling_element(const std::shared_ptr<UiaElement>& element) override {
        KELO_TRY_VOID(on_own_thread());
        KELO_TRY(node, node_of(element));
        std::lock_guard lock(state_->mutex);
        if (!node->alive_) return err(Error{hr::element_not_available});
        if (node->next_sibling_failure_) return err(Error{*node->next_sibling_failure_});
        Element* parent = node->parent_;
        if (!parent) return std::shared_ptr<UiaElement>();
        const std::size_t i = node->index_in_parent_;
        // The bound is tested first, which keeps i itself in range for the second test. With three
        // children, index 2 gives 3 >= 3 and ends the walk. If the parent no longer holds this
        // node at its remembered index, the walk ends as well.
        if (i + 1 >= parent->child_count_locked() || parent->child_locked(i) != node) return std::shared_ptr<UiaElement>();
        return wrap(state_, parent->child_locked(i + 1));
    }

private:
    // Tells the bad inputs apart: null gives hr::pointer, an element of another implementation
    // gives invalid_arg, and one from another thread is refused and counted by its own check. The
    // returned pointer keeps the node in existence for the caller.
    support::Result<ElementPtr, Error> node_of(const std::shared_ptr<UiaElement>& element) const {
        if (!element) return err(Error{hr::pointer});
        SimElement* sim = as_sim(element);
        if (!sim) return err(Error{hr::invalid_arg});
        KELO_TRY_VOID(sim->check());
        return sim->node();
    }
};

// The entry object from which walkers, elements and conditions are obtained. Since its methods
// check the thread first, what it creates is bound to the same thread as itself.
class SimAutomation final : public UiAutomation, Bound {
public:
    explicit SimAutomation(StatePtr state) : Bound(std::move(state)) {}

    ComResult<UiaTreeWalker> control_view_walker() override {
        KELO_TRY_VOID(on_own_thread());
        std::lock_guard lock(state_->mutex);
        if (state_->walker_failure) return err(Error{*state_->walker_failure});
        return std::shared_ptr<UiaTreeWalker>(std::make_shared<SimWalker>(state_));
    }

    ComResult<UiaElement> element_from_handle(Hwnd window) override {
        // The thread check comes before the lock, so a refused call leaves the desktop state
        // untouched.
        KELO_TRY_VOID(on_own_thread());
        auto lock = state_->lock();
        if (state_->element_from_handle_failure) return err(Error{*state_->element_from_handle_failure});
        const detail::Window* w = state_->find(window);
        if (!w) return err(Error{hr::invalid_arg});
        return wrap(state_, w->root);
    }

    ComResult<UiaElement> element_from_point(Point point) override {
        KELO_TRY_VOID(on_own_thread());
        auto lock = state_->lock();
        if (state_->element_from_point_failure) return err(Error{*state_->element_from_point_failure});
        const detail::Window* w = state_->find(state_->window_at(point));
        // A point outside all windows still yields an element: the desktop's root.
        if (!w) return wrap(state_, state_->desktop_root);
        return wrap(state_, state_->element_at(*w, point));
    }

    ComResult<UiaCondition> create_property_condition(PropertyId property, std::u16string_view value) override {
        KELO_TRY_VOID(on_own_thread());
        std::lock_guard lock(state_->mutex);
        if (auto it = state_->condition_failures.find(property); it != state_->condition_failures.end()) {
            return err(Error{it->second});
        }
        // The caller's view may be gone by the time the condition is tested, so the lambda
        // captures a copy.
        std::u16string wanted(value);
        SimCondition::Test test = [property, wanted](const detail::State& state, const Element& e) {
            switch (property) {
                // Goes through element_name just as current_name does, so a search by name agrees
                // with the name the element reports.
                case PropertyId::name: return state.element_name(e) == wanted;
                case PropertyId::automation_id: return e.automation_id_ == wanted;
                case PropertyId::class_name: return e.class_name_ == wanted;
                case PropertyId::localized_control_type: return e.control_type_ == wanted;
                // Creating such a condition succeeds; it simply matches nothing.
                default: return false;  // not a text property
            }
        };
        return std::shared_ptr<UiaCondition>(std::make_shared<SimCondition>(state_, std::move(test)));
    }

    ComResult<UiaCondition> create_and_condition(const std::shared_ptr<UiaCondition>& first,
                                                 const std::shared_ptr<UiaCondition>& second) override {
        KELO_TRY_VOID(on_own_thread());
        {
            std::lock_guard lock(state_->mutex);
            if (state_->and_condition_failure) return err(Error{*state_->and_condition_failure});
        }
        auto a = std::dynamic_pointer_cast<SimCondition>(first);
        auto b = std::dynamic_pointer_cast<SimCondition>(second);
        if (!a || !b) return err(Error{hr::invalid_arg});
        KELO_TRY_VOID(a->check());
        KELO_TRY_VOID(b->check());
        // Capturing shared pointers lets the caller release both parts early. They still count as
        // live until the combined condition goes: two conditions and their conjunction remain
        // three live objects after the caller drops the first two.
        SimCondition::Test test = [a, b](const detail::State& state, const Element& e) {
            return a->holds(state, e) && b->holds(state, e);
        };
        return std::shared_ptr<UiaCondition>(std::make_shared<SimCondition>(state_, std::move(test)));
    }
};

}  // namespace

// A thread's first call fixes its apartment. Repeating the same one gives s_false, and asking for
// a different one gives changed_mode and leaves the first in force.
HResult Desktop::co_initialize_ex(ComApartment apartment) {
    if (!t_apartment) {
        t_apartment = apartment;
        return hr::ok;
    }
    return *t_apartment == apartment ? hr::s_false : hr::changed_mode;
}

// The calling thread must have gone through co_initialize_ex first. That test precedes the
// injected failure, so an uninitialised thread gets not_initialized even when a failure is set.
ComResult<UiAutomation> Desktop::create_ui_automation() {
    if (!t_apartment) return err(Error{hr::not_initialized});
    {
        std::lock_guard lock(state_->mutex);
        if (state_->create_automation_failure) return err(Error{*state_->create_automation_failure});
    }
    return std::shared_ptr<UiAutomation>(std::make_shared<SimAutomation>(state_));
}

// Like the other setters below, this holds until nullopt clears it. Automation objects already
// handed out keep working.
void Desktop::fail_create_ui_automation(std::optional<HResult> code) {
    std::lock_guard lock(state_->mutex);
    state_->create_automation_failure = code;
}

void Desktop::fail_control_view_walker(std::optional<HResult> code) {
    std::lock_guard lock(state_->mutex);
    state_->walker_failure = code;
}

void Desktop::fail_element_from_handle(std::optional<HResult> code) {
    std::lock_guard lock(state_->mutex);
    state_->element_from_handle_failure = code;
}

void Desktop::fail_element_from_point(std::optional<HResult> code) {
    std::lock_guard lock(state_->mutex);
    state_->element_from_point_failure = code;
}

// Failures are kept per property, so a search by name can be made to fail while one by automation
// id still succeeds.
void Desktop::fail_create_condition(PropertyId property, std::optional<HResult> code) {
    std::lock_guard lock(state_->mutex);
    if (code) {
        state_->condition_failures[property] = *code;
    } else {
        state_->condition_failures.erase(property);
    }
}

void Desktop::fail_and_condition(std::optional<HResult> code) {
    std::lock_guard lock(state_->mutex);
    state_->and_condition_failure = code;
}

// Counts automation objects, walkers, elements, conditions and patterns alike. A test can compare
// it with zero after the code under test has released everything.
std::size_t Desktop::live_uia_objects() const { return state_->live_uia.load(); }
std::size_t Desktop::wrong_thread_calls() const { return state_->wrong_thread.load(); }

// The result does not own the element: it is valid as long as something else, such as the tree,
// holds it. An element that is no longer alive counts as no focus.
Element* Desktop::focused_element(Hwnd window) const {
    std::lock_guard lock(state_->mutex);
    const detail::Window* w = state_->find(window);
    if (!w) return nullptr;
    auto focused = w->focused.lock();
    return focused && focused->alive_ ? focused.get() : nullptr;
}

}  // namespace kelo::sim::desktop
