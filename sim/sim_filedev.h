// An instrument described by an instrument file: its dialogues, properties,
// channels and errors, behind the IEEE 488.2 status model, with response
// delays in virtual time, END/EOS framing, clear, trigger and bare reads.
#ifndef GU_SIM_FILEDEV_H
#define GU_SIM_FILEDEV_H

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "sim_device.h"
#include "sim_file.h"

class sim_filedev : public sim_device {
public:
    // Status byte bits.
    static constexpr uint8_t stbMav = 0x10;  // a response is ready to be read
    static constexpr uint8_t stbEsb = 0x20;  // an enabled standard event is set
    // Standard event status bits of the built-in register.
    static constexpr uint8_t esrOpc = 0x01;
    static constexpr uint8_t esrQuery = 0x04;
    static constexpr uint8_t esrCommand = 0x20;
    // What one instrument keeps: responses waiting, errors queued.
    static constexpr std::size_t cResponsesMax = 1000;
    static constexpr std::size_t cErrorsMax = 1000;

    explicit sim_filedev(const sf_resource& res);

    void listen(uint8_t b, bool fEnd) override;
    bool talk(uint8_t& b, bool& fEnd) override;
    void clear() override;
    void trigger() override;
    uint8_t status_byte() const override;
    void polled() override;
    void read_begun() override;
    sim_time next_event() const override;
    void advance() override;

    const std::string& name() const { return sName; }
    // The current value of a device property (channel < 0) or of a
    // channel group's property for one channel id; null when unknown.
    const fmt_value* value(const std::string& prop, const std::string& group = std::string(),
                           const std::string& chId = std::string()) const;
    uint8_t esr() const { return esrNow(); }
    int command_errors() const { return cCommandErrors; }
    int query_errors() const { return cQueryErrors; }

private:
    struct pending {
        std::string bytes;
        sim_time tiReady;
        bool fHeld;  // a query error's text: not for the read that caused it
    };

    void execute(const std::string& message);
    void run_query(const std::string& q);
    bool match_dialogues(const std::vector<sf_dialogue>& v, const std::string& q, const std::string* chId);
    bool match_getters(const std::vector<sf_property>& v, std::vector<fmt_value>& vals, const std::string& q,
                       const std::string* chId);
    bool match_setters(const std::vector<sf_property>& v, std::vector<fmt_value>& vals, const std::string& q,
                       const std::string* chId);
    bool match_registers(const std::string& q);
    bool match_queues(const std::string& q);
    bool match_channels(const std::string& q);
    bool match_status_commands(const std::string& q);
    void respond(const sf_response& r, const std::string* chId);
    void queue_text(const std::string& text, bool fHeld = false);
    void command_error();
    void query_error();
    uint8_t esrNow() const;
    void set_esr(uint8_t bits);
    void update_srq();
    bool front_ready() const;

    std::string sName;
    std::shared_ptr<const sf_device> pDef;
    sf_gpib g;
    uint64_t iRand;
    int32_t iEsrReg = -1;  // the file's register queried by *ESR?, if any

    std::vector<fmt_value> aValue;                           // device properties
    std::vector<std::vector<std::vector<fmt_value>>> aChan;  // [group][channel][property]
    std::vector<uint32_t> aReg;
    std::vector<std::deque<std::string>> aQueue;
    uint8_t esrOwn = 0;
    uint8_t sre;
    uint8_t ese;
    bool fRqs = false;
    bool fSummary = false;  // the enabled bits of the last update

    std::string sIn;
    bool fInOverflow = false;
    std::deque<pending> qOut;
    std::string sOut;  // the response being sent
    std::size_t iOut = 0;
    bool fQueryErrorNoted = false;
    int cCommandErrors = 0;
    int cQueryErrors = 0;
};

#endif
