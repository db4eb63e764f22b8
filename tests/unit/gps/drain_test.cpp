// The once-a-second drain: time-sync pipe, class FIFOs (and the gpsd feed), outputs.
#include "gps_fixture.h"
#include "read_to_end.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

namespace {

// One sample per class that the drain routes. Each RMC is 68 bytes, including the CR LF.
const std::string rmc = "$GNRMC,204221.00,A,4624.27601,N,11701.24518,W,0.045,,240324,,,A*73\r\n";
const std::string gga =
    "$GNGGA,204221.00,4624.27601,N,11701.24518,W,1,06,1.36,286.2,M,-18.2,M,,*77\r\n";
const std::string vtg = "$GNVTG,,T,,M,0.045,N,0.083,K,A*37\r\n";
const std::string gsv = "$GPGSV,1,1,01,25,63,151,35*4E\r\n";
const std::string gsa = "$GNGSA,A,3,25,06,20,22,24,,,,,,,,2.23,1.36,1.77,1*07\r\n";
const std::string frame = ubx_frame(0x0A, 0x04, "ROM CORE 3.01");

// The drain's FIFOs are expected under fifo_dir as "<name>.fifo", one for each of these names.
const char *const class_names[] = {"gpsd", "gpgga", "gpgsa", "gprmc", "gpgsv", "ubx", "gp_other"};

class drain : public gps_test {
protected:
    std::map<std::string, int> readers;

    // Checks that each FIFO exists, is a FIFO and has mode 0644 less the umask (umask 022 gives
    // 0644, umask 077 gives 0600). It then opens a read end so the drain's writes have a reader.
    // O_NONBLOCK lets opening a FIFO for reading return without waiting for a writer.
    void open_readers()
    {
        for (const char *name : class_names) {
            const std::string path = fifo_dir + "/" + name + ".fifo";
            struct stat st;
            ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
            EXPECT_TRUE(S_ISFIFO(st.st_mode));
            EXPECT_EQ(st.st_mode & 0777, 0644u & ~current_umask());
            readers[name] = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(readers[name], 0);
        }
    }
    void TearDown() override
    {
        for (auto &[name, fd] : readers)
            close(fd);
        gps_test::TearDown();
    }
    std::string fifo(const std::string &name)
    {
        return read_to_end(readers[name]);
    }
    // umask cannot be queried without setting it, so it is set to 0 to obtain the old value and
    // then restored at once.
    static mode_t current_umask()
    {
        const mode_t m = umask(0);
        umask(m);
        return m;
    }
};

// The gpsd FIFO gets only GGA, RMC, GSV and GSA, in send order, and no VTG or UBX frame. The
// outputs get all six messages in the order they arrived. Only the RMC goes to the time-sync pipe.
TEST_F(drain, routes_each_class_to_its_fifo_and_gpsd_gets_the_nmea_it_knows)
{
    start();
    open_readers();
    send(gga + vtg + frame);
    send(rmc + gsv + gsa);
    tick(5);
    EXPECT_EQ(fifo("gpgga"), gga);
    EXPECT_EQ(fifo("gprmc"), rmc);
    EXPECT_EQ(fifo("gpgsv"), gsv);
    EXPECT_EQ(fifo("gpgsa"), gsa);
    EXPECT_EQ(fifo("ubx"), frame);
    EXPECT_EQ(fifo("gp_other"), vtg);
    EXPECT_EQ(fifo("gpsd"), gga + rmc + gsv + gsa);
    const std::vector<std::string> all = {gga, vtg, frame, rmc, gsv, gsa};
    EXPECT_EQ(peers().delivered, all);
    EXPECT_EQ(peers().timesync, std::vector<std::string>{rmc});
    EXPECT_TRUE(queued().empty());
}

// The first delivery happens on the fifth tick after start, and the next one four ticks after
// that. Messages queued in between wait for that drain.
TEST_F(drain, runs_once_a_second)
{
    start();
    send(vtg);
    tick(4);
    EXPECT_TRUE(peers().delivered.empty());
    tick(1);
    EXPECT_EQ(peers().delivered, std::vector<std::string>{vtg});
    send(gga);
    tick(3);
    EXPECT_EQ(peers().delivered.size(), 1u);
    tick(1);
    EXPECT_EQ(peers().delivered.size(), 2u);
}

// The class FIFOs cannot be made here (no directory): the RMC still reaches the clock.
TEST_F(drain, rmc_reaches_the_time_sync_pipe_without_fifos_or_outputs)
{
    // The subdirectory does not exist, so no FIFO can be created, and every class keeps fifo -1.
    // The class table ends at an entry with an empty name.
    gpio_gps_set_fifo_dir((fifo_dir + "/missing").c_str());
    start();
    for (int i = 0; service.classes[i].name[0]; ++i)
        EXPECT_EQ(service.classes[i].fifo, -1) << service.classes[i].name;
    send(gga + rmc);
    tick(5);
    EXPECT_EQ(peers().timesync, std::vector<std::string>{rmc});
}

// Nobody reads the FIFOs: the messages are lost there, the drain goes on.
TEST_F(drain, a_fifo_without_reader_loses_the_message_quietly)
{
    start();
    send(gga + vtg);
    tick(5);
    EXPECT_EQ(peers().delivered.size(), 2u);
    EXPECT_TRUE(queued().empty());
}

// A burst of RMC sentences larger than the time-sync pipe holds (the clock reads it only
// between two loop passes) must not stop the drain: the surplus is lost for the clock.
TEST_F(drain, an_rmc_burst_beyond_the_time_sync_pipe_does_not_block)
{
    start();
    const int burst = 2000; // about 140 KB
    for (int i = 0; i < burst; ++i)
        gpio_gps_enqueue(&service, rmc.data(), static_cast<int>(rmc.size()));
    // With the read end taken out of the loop, gpio_gps_timesync_read never empties the pipe
    // during the ticks, so the 2000 writes of 68 bytes fill it.
    sys_remove_fd(service.sync_pipe[0]); // the clock is busy elsewhere
    tick(5);
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(peers().delivered.size(), static_cast<size_t>(burst));
}

// Compares exactly n bytes without regard to case, with '?' in either argument matching any byte.
// An embedded NUL is compared like any other byte. The result is 0 for a match and 1 otherwise.
// "$GPGG" against "$GPGGX" matches because only 5 bytes are compared.
TEST(gps_match, compares_fixed_length_with_wildcards_and_no_case)
{
    struct {
        const char *a, *b;
        int n, result;
    } cases[] = {
        {"$GNGGA", "$G?GGA", 6, 0},  {"$gpgga", "$G?GGA", 6, 0}, {"$GPGGA", "$G?RMC", 6, 1},
        {"$??RMC", "$GPRMC", 6, 0},  {"$GPGG", "$GPGGX", 5, 0},  {"a\0b", "a\0c", 3, 1},
        {"a\0b", "a\0B", 3, 0},      {"", "", 0, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(gps_match(c.a, c.b, c.n), c.result) << c.a << " / " << c.b;
    // A message shorter than the pattern is rejected before any byte comparison.
    EXPECT_FALSE(gps_message_matches("$GPRM", 5, "$G?RMC", 6)); // shorter: never
}

} // namespace
