// Instrument definition files: the YAML format users already write for
// simulated instruments, read into checked definitions of the instruments of
// one bus. Nothing here runs an instrument; sim_filedev does.
#ifndef GU_SIM_FILE_H
#define GU_SIM_FILE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim_clock.h"
#include "sim_codes.h"
#include "sim_device.h"
#include "sim_format.h"

// Limits on what a file may ask for; past any of them the file is refused.
constexpr std::size_t cbFileMax = 1u << 20;        // a file's size
constexpr std::size_t cDevicesPerBoardMax = 31;    // instruments on the one bus
constexpr std::size_t cTableMax = 10000;           // a dialogue or property table
constexpr std::size_t cbResponseMax = 1u << 20;    // one response
constexpr int32_t cRandomMax = 100000;             // values of one RANDOM
// What one file may expand to through YAML aliases, which repeat a node
// without repeating its text.
constexpr std::size_t cbExpandedMax = 64u << 20;
constexpr sim_time tiDelayMax = 3600 * tiSecond;

// A response: literal bytes, and RANDOM directives that draw values when the
// response is made.
struct sf_part {
    bool fRandom = false;
    std::string sText;  // literal bytes
    double lo = 0, hi = 0;
    int32_t cValues = 0;
    fmt_spec fs;
};
struct sf_response {
    std::vector<sf_part> aPart;
    // A malformed directive: a query that reaches it is a command error.
    bool fBroken = false;
};

struct sf_dialogue {
    std::string q;
    bool fAnswer = false;  // false: the query queues nothing
    sf_response r;
};

struct sf_specs {
    fmt_value::kind eType = fmt_value::kStr;
    bool fMin = false, fMax = false;
    double min = 0, max = 0;
    std::vector<fmt_value> aValid;  // empty: any value
};

struct sf_property {
    std::string sName;
    fmt_value def;
    sf_specs specs;
    bool fGetter = false;
    std::string getQ;
    fmt_pattern getR;
    // A getter response with RANDOM directives: getRandom's literal parts
    // are the patterns of aGetLit, in order, each taking the value.
    bool fGetRandom = false;
    sf_response getRandom;
    std::vector<fmt_pattern> aGetLit;
    bool fSetter = false;
    fmt_pattern setQ;
    bool fSetR = false;
    sf_response setR;
    bool fSetE = false;
    sf_response setE;
};

struct sf_channels {
    std::string sName;
    std::vector<std::string> aId;
    bool fCanSelect = false;
    std::vector<sf_dialogue> aDialogue;
    std::vector<sf_property> aProp;
};

struct sf_status_reg {
    std::string q;
    uint32_t bitsCommand = 0;
    uint32_t bitsQuery = 0;
};

struct sf_error_queue {
    std::string q;
    std::string sDefault;
    bool fCommand = false;
    std::string sCommand;
    bool fQuery = false;
    std::string sQuery;
};

// What an error does: a response for each kind, register bits, queued texts.
struct sf_error {
    bool fCommandText = false;
    std::string sCommandText;
    bool fQueryText = false;
    std::string sQueryText;
    std::vector<sf_status_reg> aReg;
    std::vector<sf_error_queue> aQueue;
};

// The bus side of an instrument: the file's own "gpib" section.
struct sf_gpib {
    bool fStatusCommands = true;  // *STB? *SRE *ESE *ESR? *OPC *CLS built in
    uint8_t sre = 0;              // service request enable at power-on
    uint8_t ese = 0;              // standard event status enable at power-on
    sim_time tiDelay = 0;         // from a complete message to its responses being ready
    std::string sEosIn;           // a message is complete when it ends so ("" never)
    bool fEndIn = true;           // END completes a message
    std::string sEosOut;          // appended to every response
    bool fEndOut = true;          // END with the last byte of a response
    bool fTrigger = false;
    std::string sTrigger;  // GET runs the dialogue with this query
    bool fBareRead = false;
    sf_response bareRead;  // what a read gets with nothing queued
    uint64_t seed = 1;     // of the RANDOM values
};

struct sf_device {
    std::string sName;
    std::string sDelimiter = ";";
    std::vector<sf_dialogue> aDialogue;
    std::vector<sf_property> aProp;
    std::vector<sf_channels> aChannels;
    sf_error error;
    sf_gpib gpib;  // the device's own, before a resource's section
    int32_t iSelectedChannel = -1;  // the property "selected_channel"
};

struct sf_resource {
    std::string sName;
    sim_addr addr;
    std::shared_ptr<const sf_device> pDev;
    sf_gpib gpib;  // the device's, with the resource's section over it
};

struct sf_bench {
    std::vector<sf_resource> aRes;
    // Things that do not stop the file: a resource of another kind, a
    // missing GPIB end-of-message pair, a malformed RANDOM. Each names its
    // file and line.
    std::vector<std::string> aNotice;
};

// Loads the file at path. On any error, err is "file:line:column: key: why",
// out is left empty and false is returned.
bool sf_load_file(const std::string& path, sf_bench& out, std::string& err);
// The same for a text in memory; name stands for the file in messages, and
// files named by "filename" are taken relative to dir.
bool sf_load_text(const std::string& text, const std::string& name, const std::string& dir, sf_bench& out,
                  std::string& err);

// The bytes a response makes now, with rnd as its source of randomness;
// false when it reaches a malformed directive or would pass cbResponseMax.
bool sf_render(const sf_response& r, uint64_t& rnd, std::string& out);
// A getter's response for the value v (and the channel chId); false when
// it is malformed or a field refuses the value.
bool sf_render_getter(const sf_property& p, const fmt_value& v, const std::string& chId, uint64_t& rnd,
                      std::string& out);
// A property value as text ("{}" in Python), for channel ids and listings.
std::string sf_text_of(const fmt_value& v);

#endif
