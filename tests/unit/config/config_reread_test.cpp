// Re-reading: what goes, what stays, what is rebuilt.
#include "config_test_util.h"

#include "kvf_filter.h"
#include "runtime/reload.h"

// A target named again on the re-read keeps its record, and a server not named again is dropped.
TEST_F(config_test, reread_keeps_named_outputs_and_drops_the_others)
{
    sentrad_running = true;
    read("[gps]\ntcp_target = 0,10.0.0.1:80\ntcp_target = 0,10.0.0.2:80\ntcp_server = 0,:7000\n");
    ASSERT_EQ(ctx_->gps.targets.size(), 2u);
    const gps_target *kept = nullptr;
    for (const auto &t : ctx_->gps.targets)
        if (ntohl(t.remote.sin_addr.s_addr) == 0x0A000001)
            kept = &t;
    ASSERT_NE(kept, nullptr);

    read("[gps]\ntcp_target = 0,10.0.0.1:80\n");
    ASSERT_EQ(ctx_->gps.targets.size(), 1u);
    // Comparing addresses, not values, shows the record was reused rather than rebuilt with the
    // same contents.
    EXPECT_EQ(&ctx_->gps.targets.front(), kept); // same record, closed for reopening
    EXPECT_EQ(kept->fd, 0);
    EXPECT_EQ(kept->flags & 0x02, 0u);          // mark cleared after the read
    EXPECT_TRUE(ctx_->gps.servers.empty());
}

TEST_F(config_test, reread_rebuilds_lists_and_keeps_numbered_inputs)
{
    read("[gpio]\ninput1 = (0,/bin/a)(0,/bin/b)\ngpio_in1 = 9\nhysteresis1 = 3,4\nbutton = 1,/bin/btn\n"
         "ignition = (0,CANCEL)(300,OFF)\n"
         "[sms]\nx = /bin/x\nphone_number = 123\nsend_answer_to = 456\ncatch_all = /bin/c\n"
         "[gps]\ngptxt = 5,DIP\nassist_now = /a\n[firewall]\nnflog_script = /bin/f\n"
         "[modem]\nname = modem1\nimsi = 1,1\n");
    // The address is taken before the re-read so the check below can tell whether the same record
    // survived.
    const gpio_input *input = &ctx_->inputs.front();
    const auto &c = read("");
    ASSERT_EQ(c.inputs.size(), 1u);
    EXPECT_EQ(&c.inputs.front(), input);
    EXPECT_EQ(input->gpio, 9);            // the record with its line stays
    EXPECT_EQ(input->threshold[0], 3);    // and its debounce
    EXPECT_TRUE(input->action[0].command.empty());
    EXPECT_FALSE(input->has_action[0] || input->has_action[1]);
    EXPECT_FALSE(c.ignition.has_action[0] || c.ignition.has_action[1]);
    EXPECT_TRUE(c.reset_button.actions.empty());
    // Every list that only the file fills is emptied by a read of an empty file, along with
    // catch_all and assist_now.
    EXPECT_TRUE(c.sms_commands.empty());
    EXPECT_TRUE(c.sms.authorised.empty());
    EXPECT_TRUE(c.sms.answer_to.empty());
    EXPECT_FALSE(c.catch_all.has_value());
    EXPECT_TRUE(c.gps.gptxt_items.empty());
    EXPECT_FALSE(c.gps.assist_now.has_value());
    EXPECT_TRUE(c.nflog.scripts.empty());
    EXPECT_TRUE(c.modems[0].name.empty());
    EXPECT_TRUE(c.modems[0].imsi.empty());
}

TEST_F(config_test, defaults_come_back_but_unlisted_keys_keep_their_value)
{
    read("[watchdog]\nstart = no\n[sms]\nstart = yes\ninterval = 40\n[gps]\ndevice = /dev/x\n");
    const auto &c = read("");
    // watchdog.start and sms.start go back to their defaults. sms.interval keeps 40 from the
    // earlier read, because the empty read does not reset it.
    EXPECT_TRUE(c.watchdog.start);
    EXPECT_FALSE(c.sms.start);
    EXPECT_EQ(c.sms.interval, 40);
    EXPECT_EQ(c.gps.device, "/dev/ttyS2");
}

TEST_F(config_test, filter_lines_go_to_the_filter_library_and_are_cleared)
{
    // A filter rule goes to the filter library under its tag, T1. The rule with "1" leaves
    // odometer off, and "0,100" turns it on. An empty read drops both the rule and the flag.
    EXPECT_FALSE(read("[gps]\nfilter = T1;$GPRMC=1\n").gps.odometer);
    EXPECT_NE(std::string(kvf_getrules("T1", -1)).find("GPRMC"), std::string::npos);
    EXPECT_TRUE(read("[gps]\nfilter = T1;$GPRMC=0,100\n").gps.odometer);
    EXPECT_FALSE(read("").gps.odometer);
    EXPECT_EQ(std::string(kvf_getrules("T1", -1)).find("GPRMC"), std::string::npos);
}

TEST_F(config_test, ekf_rings_follow_the_buffer_size)
{
    // The ekf rings are sized from ekf_bufsize within limits: 0 and -5 give 1 slot, and 2000000000
    // gives 86400.
    EXPECT_EQ(read("[gps]\nekf_bufsize = 0\n").gps.ekf.ticks.size(), 1u);
    EXPECT_EQ(read("[gps]\nekf_bufsize = -5\n").gps.ekf.pulses.size(), 1u);
    EXPECT_EQ(read("[gps]\nekf_bufsize = 2000000000\n").gps.ekf.ticks.size(), 86400u);
}

TEST_F(config_test, scheduled_rereads_cancel_a_pending_one_of_their_kind)
{
    // The scheduled rereads read sentrad_config_path. It points at an empty test file for this
    // test and is set back at the end so later tests see the usual path.
    write("");
    sentrad_config_path = path_;
    gpio_schedule_config_reread(ctx_.get(), 1);
    gpio_schedule_config_reread(ctx_.get(), 1);
    gpio_schedule_config_reread(ctx_.get(), 0);
    sys_timer *full = sys_timer_find(gpio_reread_config_full, ctx_.get());
    ASSERT_NE(full, nullptr);
    // The full timer was scheduled twice. Once the one found is deleted none is left, so the
    // second call replaced the first. The routes timer from the call with 0 is a separate kind and
    // stays pending.
    sys_timer_delete(full);
    EXPECT_EQ(sys_timer_find(gpio_reread_config_full, ctx_.get()), nullptr);
    EXPECT_NE(sys_timer_find(gpio_reread_config_routes, ctx_.get()), nullptr);
    // the read itself cancels the pending one of its kind
    gpio_reread_config_routes(ctx_.get());
    EXPECT_EQ(sys_timer_find(gpio_reread_config_routes, ctx_.get()), nullptr);
    sentrad_config_path = "/etc/tessaro.conf";
}
