// Timers of the system loop: 250 ms ticks, delays and intervals in ticks.
#include "loop_driver.h"

#include <string>
#include <vector>

namespace {

// Records the tick on which each firing happened, and optionally acts on its timer.
struct probe {
    // Name recorded into the shared order list when one is given.
    std::string name;
    // Tick count at each firing.
    std::vector<unsigned> fired;
    // Optional vector shared by several probes, used to check the firing order across timers.
    std::vector<std::string> *order = nullptr;
    // This probe's own timer; needed when delete_self is set.
    sys_timer *timer = nullptr;
    bool delete_self = false;
    // Another timer that this probe's callback deletes when it fires.
    sys_timer *delete_other = nullptr;
    explicit probe(std::string n = "") : name(std::move(n)) {}
};

// Used as the callback of every probe timer. The recorded tick comes from sys_ticks at the moment
// of firing, and the optional deletions happen inside the callback, which is exactly the case the
// deletion tests examine.
void on_timer(void *data)
{
    probe *p = static_cast<probe *>(data);
    p->fired.push_back(sys_ticks());
    if (p->order)
        p->order->push_back(p->name);
    if (p->delete_self)
        sys_timer_delete(p->timer);
    if (p->delete_other)
        sys_timer_delete(p->delete_other);
}

class timers : public loop_test {};

// Row {3, 2} fires first on tick 4 (delay plus one), then every 2 ticks: 6, 8, 10, 12, with 14
// falling past the 13 ticks run. With interval 0 the timer fires exactly once.
TEST_F(timers, delay_d_fires_on_tick_d_plus_one_and_interval_k_every_k_ticks)
{
    struct row {
        unsigned delay, interval;
        std::vector<unsigned> ticks; // on which it fires within 13 ticks
    } rows[] = {
        {0, 0, {1}},
        {1, 0, {2}},
        {8, 0, {9}},
        {0, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
        {1, 4, {2, 6, 10}}, // once per second
        {4, 4, {5, 9, 13}},
        {3, 2, {4, 6, 8, 10, 12}},
    };
    // The vector is sized once before any address is handed out and never grows afterwards, so the
    // &probes[i] pointers held by the timers stay valid.
    std::vector<probe> probes(std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i)
        probes[i].timer = sys_timer_create(rows[i].delay, rows[i].interval, on_timer, &probes[i]);
    tick(13);
    for (size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(probes[i].fired, rows[i].ticks) << "delay " << rows[i].delay << " interval " << rows[i].interval;
}

// A one-shot timer that has fired stays registered but idle; restarting it counts its delay of 0
// from the current tick 6, so it fires again on tick 7.
TEST_F(timers, one_shot_stays_inactive_until_restarted)
{
    probe p;
    p.timer = sys_timer_create(0, 0, on_timer, &p);
    tick(6);
    EXPECT_EQ(p.fired, std::vector<unsigned>{1});
    EXPECT_EQ(sys_timer_find(on_timer, &p), p.timer) << "a spent one-shot timer stays listed";

    sys_timer_restart(p.timer); // tick count is 6: fires on the next tick again
    tick(3);
    EXPECT_EQ(p.fired, (std::vector<unsigned>{1, 7}));
}

// The interval of 1 set right after creation does not take effect yet: the timer keeps firing
// every 4 ticks (3, 7). After the restart at tick 8, delay 2 brings tick 11, and only then does
// the new interval 1 give tick 12.
TEST_F(timers, restart_uses_the_delay_and_the_interval_set_since)
{
    probe p;
    p.timer = sys_timer_create(2, 4, on_timer, &p);
    sys_timer_set_interval(p.timer, 1); // not before the next restart
    tick(8);
    EXPECT_EQ(p.fired, (std::vector<unsigned>{3, 7}));
    sys_timer_restart(p.timer); // at tick 8: delay 2, then every tick
    tick(4);
    EXPECT_EQ(p.fired, (std::vector<unsigned>{3, 7, 11, 12}));
}

// delete_self is armed after tick 4, so the firing on tick 5 removes the timer from inside its own
// callback. It is no longer found, and 11 more ticks bring none of the firings due on 9 and 13.
TEST_F(timers, deleting_itself_from_its_callback_stops_a_periodic_timer)
{
    probe p;
    p.timer = sys_timer_create(0, 4, on_timer, &p);
    tick(4);
    p.delete_self = true;
    tick();
    EXPECT_EQ(p.fired, (std::vector<unsigned>{1, 5}));
    EXPECT_EQ(sys_timer_find(on_timer, &p), nullptr);
    tick(11);
    EXPECT_EQ(p.fired, (std::vector<unsigned>{1, 5}));
}

// a, with delay 1, fires alone on tick 2. b, c and the later-created d all fall due on tick 3 and
// fire in creation order, so d comes last even though it was created with the shortest delay.
TEST_F(timers, equal_expiry_fires_in_creation_order)
{
    std::vector<std::string> order;
    probe a("a"), b("b"), c("c"), d("d");
    for (probe *p : {&a, &b, &c, &d})
        p->order = &order;
    sys_timer_create(2, 0, on_timer, &b);
    sys_timer_create(1, 0, on_timer, &a);
    sys_timer_create(2, 0, on_timer, &c);
    tick(); // d joins the tick-2 group last
    sys_timer_create(1, 0, on_timer, &d);
    tick(2);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d"}));

    // A restart goes behind the timers already due at the same tick.
    order.clear();
    // a's one-shot has already fired but is still listed, so it can be found and restarted.
    sys_timer *first = sys_timer_find(on_timer, &a);
    sys_timer_create(1, 0, on_timer, &b);
    sys_timer_restart(first); // delay 1 as well
    tick(2);
    EXPECT_EQ(order, (std::vector<std::string>{"b", "a"}));
}

// Cancelling needs both the callback and the data to match. Null data matches neither probe, so q
// keeps firing on ticks 1 and 2.
TEST_F(timers, cancel_matches_callback_and_data)
{
    probe p, q;
    sys_timer_create(0, 1, on_timer, &p);
    sys_timer_create(0, 1, on_timer, &q);
    sys_timer_cancel(on_timer, &p);
    sys_timer_cancel(on_timer, nullptr); // nothing matches: nothing happens
    tick(2);
    EXPECT_TRUE(p.fired.empty());
    EXPECT_EQ(q.fired.size(), 2u);
}

// Both timers fall due on tick 1 and first fires first, deleting second before its turn comes.
// Because second is periodic, its staying empty over 3 ticks shows the deletion lasts.
TEST_F(timers, a_timer_deleted_by_an_earlier_callback_of_the_same_tick_does_not_fire)
{
    probe first, second;
    first.timer = sys_timer_create(0, 0, on_timer, &first);
    second.timer = sys_timer_create(0, 1, on_timer, &second);
    first.delete_other = second.timer;
    tick(3);
    EXPECT_EQ(first.fired, std::vector<unsigned>{1});
    EXPECT_TRUE(second.fired.empty());
}

TEST_F(timers, a_timer_created_in_a_callback_fires_on_a_later_tick)
{
    // Static because the captureless callback in the local struct cannot capture a local variable;
    // assigning a fresh probe clears whatever an earlier run left behind.
    static probe inner;
    inner = probe();
    struct creator {
        static void fire(void *) { sys_timer_create(0, 0, on_timer, &inner); }
    };
    sys_timer_create(0, 0, creator::fire, nullptr);
    tick();
    EXPECT_TRUE(inner.fired.empty());
    tick();
    EXPECT_EQ(inner.fired, std::vector<unsigned>{2});
}

// Three ticks arrive without the loop serving the pipe. One drain pass handles them together at
// tick count 3: the periodic p fires once, not three times, and q, due on tick 3, fires in the
// same pass.
TEST_F(timers, missed_ticks_leave_one_byte_and_are_caught_up_in_one_pass)
{
    probe p, q;
    sys_timer_create(0, 1, on_timer, &p);
    sys_timer_create(2, 0, on_timer, &q);
    sys_tick();
    sys_tick();
    sys_tick(); // the loop was busy for 750 ms
    EXPECT_EQ(drain(), 1) << "one byte in the pipe, one pass of the timers";
    EXPECT_EQ(sys_ticks(), 3u);
    EXPECT_EQ(p.fired, std::vector<unsigned>{3}) << "a periodic timer does not fire once per missed tick";
    EXPECT_EQ(q.fired, std::vector<unsigned>{3});
    tick();
    EXPECT_EQ(p.fired, (std::vector<unsigned>{3, 4}));
}

// The daemon reads its configuration before it initialises the loop, and that read
// already schedules work (the modem bring-up, the WAN start).
TEST_F(timers, timers_created_before_the_loop_is_initialised_survive_it_and_fire)
{
    // sys_reset leaves no loop initialised, so these three timers are created first. After
    // sys_init_timers_manual the count is 0. On tick 1, now and periodic fire in creation order,
    // later fires on tick 2, and periodic fires again on tick 3.
    sys_reset();
    probe now("now"), later("later"), periodic("periodic");
    std::vector<std::string> order;
    for (probe *p : {&now, &later, &periodic})
        p->order = &order;
    later.timer = sys_timer_create(1, 0, on_timer, &later);
    now.timer = sys_timer_create(0, 0, on_timer, &now);
    periodic.timer = sys_timer_create(0, 2, on_timer, &periodic);

    sys_init_fds();
    ASSERT_EQ(sys_init_timers_manual(), 0);
    EXPECT_EQ(sys_ticks(), 0u);
    tick(3);
    EXPECT_EQ(now.fired, std::vector<unsigned>{1});
    EXPECT_EQ(later.fired, std::vector<unsigned>{2});
    EXPECT_EQ(periodic.fired, (std::vector<unsigned>{1, 3}));
    EXPECT_EQ(order, (std::vector<std::string>{"now", "periodic", "later", "periodic"}));
}

// pending is created at tick 5 with delay 2, so it would fire on tick 8, three ticks later.
// Initialising again resets the count to 0 and keeps that distance, giving tick 3, while due,
// which has already fired, stays idle.
TEST_F(timers, initialising_again_restarts_the_count_and_keeps_each_timers_distance)
{
    probe due("due"), pending("pending");
    due.timer = sys_timer_create(0, 0, on_timer, &due);
    tick(5);
    pending.timer = sys_timer_create(2, 0, on_timer, &pending); // expires after tick 8
    ASSERT_EQ(sys_init_timers_manual(), 0);
    EXPECT_EQ(sys_ticks(), 0u);
    tick(3);
    EXPECT_EQ(due.fired, std::vector<unsigned>{1}) << "a one-shot that fired stays inactive";
    EXPECT_EQ(pending.fired, std::vector<unsigned>{3});
}

} // namespace
