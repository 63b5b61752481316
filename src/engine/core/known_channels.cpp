/*
 * Turns constant rows of radio windows and bands, plus the text of the selection options, into the
 * list of analysis channels to run in one capture. The option parsers fill a KnownSelection with
 * the modes that are off, not those that are on, and known_channels_in later walks the table and
 * applies that selection to copies of the rows. Rows are parsed once, on first use, and shared
 * read-only from then on. Bad option text throws std::runtime_error, while a window that does not
 * fit the capture is just left out of the result.
 */
#include "engine/core/known_channels.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "engine/core/ascii.hpp"
#include "engine/core/capture_fit_error.hpp"

namespace sig {

namespace {

// Marked noreturn so that callers can use it as the last word on a branch: the code after a failed
// check relies on not being reached, as with the null row in fax_channels.
[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// Row order is also priority, because known_channels_in stops at its limit and later rows lose
// out. Offsets in a spec count up from the dial: psk20 has dial 14069500 and olivia=8/250@3000,
// which lands on 14072.5 kHz. The weather-fax rows place the dial 1900 Hz below the frequency in
// the title, so 8503.9 kHz becomes 8502000. Ids must stay unique, since lookups return the first
// match, and must not reuse a scanner band's id.
const std::vector<KnownChannel> table = {
        {"psk20", 14069500, true, 4200, "modes=auto,olivia=8/250@3000+8/250@3500", "PSK 20 m",
         "PSK31 from 14070.1 to 14073.0 kHz; Olivia 8/250 calls at 14072.5 or 14073.0"},
        {"ibp17", 18109200, true, 1600, "modes=auto", "Beacons 17 m",
         "NCDXF beacons on 18110.0 kHz"},
        {"ibp12", 24929200, true, 1600, "modes=auto", "Beacons 12 m",
         "NCDXF beacons on 24930.0 kHz"},
        {"ibp10", 28199200, true, 1600, "modes=auto", "Beacons 10 m",
         "NCDXF beacons on 28200.0 kHz"},
        {"psk40", 7068700, true, 5000, "modes=auto,olivia=8/250@3800+8/250@4300", "PSK 40 m",
         "PSK31 from 7070.0 to 7073.7 kHz; Olivia 8/250 calls at 7072.5 or 7073.0"},
        {"w1aw40", 7093500, true, 5000, "modes=auto,pairs=on", "W1AW 40 m",
         "W1AW digital bulletin near 7096.5 kHz"},
        {"psk80", 3579500, true, 5000, "modes=auto,olivia=8/250@3500", "PSK 80 m",
         "PSK31 from 3580.0 to 3584.5 kHz; Olivia 8/250 calls at 3583.0"},
        {"vorq20", 14090000, true, 3000, "modes=vorq", "VORQ 20 m",
         "VORQ dial 14.090 MHz, the main meeting place"},
        {"vorq40", 7078000, true, 3000, "modes=vorq", "VORQ 40 m",
         "VORQ dial 7.078 MHz"},
        {"vorq15", 21090000, true, 3000, "modes=vorq", "VORQ 15 m",
         "VORQ dial 21.090 MHz"},
        {"vorq10", 28090000, true, 3000, "modes=vorq", "VORQ 10 m",
         "VORQ dial 28.090 MHz"},
        {"vorq80", 3572000, true, 3000, "modes=vorq", "VORQ 80 m",
         "VORQ dial 3.572 MHz"},
        {"vorq30", 10140000, true, 3000, "modes=vorq", "VORQ 30 m",
         "VORQ dial 10.140 MHz"},
        {"vorq17", 18104000, true, 3000, "modes=vorq", "VORQ 17 m",
         "VORQ dial 18.104 MHz"},
        {"vorq12", 24920000, true, 3000, "modes=vorq", "VORQ 12 m",
         "VORQ dial 24.920 MHz"},
        {"vorq160", 1839000, true, 3000, "modes=vorq", "VORQ 160 m",
         "VORQ dial 1.839 MHz"},
        {"vorq6", 50160000, true, 3000, "modes=vorq", "VORQ 6 m",
         "VORQ dial 50.160 MHz"},
        {"vorq2", 144160000, true, 3000, "modes=vorq", "VORQ 2 m",
         "VORQ dial 144.160 MHz"},
        {"msk6", 50260000, true, 3000, "modes=msk144", "MSK144 6 m",
         "MSK144 dial 50.260 MHz, the meteor-scatter calling frequency"},
        {"msk2", 144360000, true, 3000, "modes=msk144", "MSK144 2 m",
         "MSK144 dial 144.360 MHz, the meteor-scatter calling frequency"},
        {"faxnmg8", 8502000, true, 3000, "modes=wefax,wefax=120/576,report=off", "NMG New Orleans 8503.9",
         "Weather fax from NMG New Orleans on 8503.9 kHz, on the air 0000 to 0255, 0600 to 0855, 1200 to 1455 and 1800 to 2055 UTC"},
        {"faxnmg12", 12788000, true, 3000, "modes=wefax,wefax=120/576,report=off", "NMG New Orleans 12789.9",
         "Weather fax from NMG New Orleans on 12789.9 kHz"},
        {"faxnmg4", 4316000, true, 3000, "modes=wefax,wefax=120/576,report=off", "NMG New Orleans 4317.9",
         "Weather fax from NMG New Orleans on 4317.9 kHz"},
        {"faxnmg17", 17144500, true, 3000, "modes=wefax,wefax=120/576,report=off", "NMG New Orleans 17146.4",
         "Weather fax from NMG New Orleans on 17146.4 kHz"},
        {"faxnmf6", 6338600, true, 3000, "modes=wefax,wefax=120/576,report=off", "NMF Boston 6340.5",
         "Weather fax from NMF Boston on 6340.5 kHz"},
        {"faxnmf9", 9108100, true, 3000, "modes=wefax,wefax=120/576,report=off", "NMF Boston 9110.0",
         "Weather fax from NMF Boston on 9110.0 kHz"},
        {"faxnmf4", 4233100, true, 3000, "modes=wefax,wefax=120/576,report=off", "NMF Boston 4235.0",
         "Weather fax from NMF Boston on 4235.0 kHz"},
        {"faxnmf12", 12748100, true, 3000, "modes=wefax,wefax=120/576,report=off", "NMF Boston 12750.0",
         "Weather fax from NMF Boston on 12750.0 kHz"},
        {"faxnmc8", 8680100, true, 3000, "modes=wefax,wefax=120/576,report=off", "NMC Pt. Reyes 8682.0",
         "Weather fax from NMC Pt. Reyes on 8682.0 kHz"},
        {"faxnmc12", 12784100, true, 3000, "modes=wefax,wefax=120/576,report=off", "NMC Pt. Reyes 12786.0",
         "Weather fax from NMC Pt. Reyes on 12786.0 kHz"},
        {"faxnmc17", 17149300, true, 3000, "modes=wefax,wefax=120/576,report=off", "NMC Pt. Reyes 17151.2",
         "Weather fax from NMC Pt. Reyes on 17151.2 kHz"},
        {"faxnmc22", 22525100, true, 3000, "modes=wefax,wefax=120/576,report=off", "NMC Pt. Reyes 22527.0",
         "Weather fax from NMC Pt. Reyes on 22527.0 kHz"},
        {"faxkvm16", 16133100, true, 3000, "modes=wefax,wefax=120/576,report=off", "KVM70 Honolulu 16135.0",
         "Weather fax from KVM70 Honolulu on 16135.0 kHz"},
        {"faxnmc4", 4344100, true, 3000, "modes=wefax,wefax=120/576,report=off", "NMC Pt. Reyes 4346.0",
         "Weather fax from NMC Pt. Reyes on 4346.0 kHz"},
        {"faxkvm9", 9980600, true, 3000, "modes=wefax,wefax=120/576,report=off", "KVM70 Honolulu 9982.5",
         "Weather fax from KVM70 Honolulu on 9982.5 kHz"},
        {"faxkvm11", 11088100, true, 3000, "modes=wefax,wefax=120/576,report=off", "KVM70 Honolulu 11090.0",
         "Weather fax from KVM70 Honolulu on 11090.0 kHz"},
        {"faxnoj2", 2052100, true, 3000, "modes=wefax,wefax=120/576,report=off", "NOJ Kodiak 2054.0",
         "Weather fax from NOJ Kodiak on 2054.0 kHz"},
        {"faxnoj4", 4296100, true, 3000, "modes=wefax,wefax=120/576,report=off", "NOJ Kodiak 4298.0",
         "Weather fax from NOJ Kodiak on 4298.0 kHz"},
        {"faxnoj8", 8457100, true, 3000, "modes=wefax,wefax=120/576,report=off", "NOJ Kodiak 8459.0",
         "Weather fax from NOJ Kodiak on 8459.0 kHz"},
        {"faxnoj12", 12410600, true, 3000, "modes=wefax,wefax=120/576,report=off", "NOJ Kodiak 12412.5",
         "Weather fax from NOJ Kodiak on 12412.5 kHz"},
        {"faxdwd3", 3853100, true, 3000, "modes=wefax,wefax=120/576,report=off", "DWD Pinneberg 3855.0",
         "Weather fax from DWD Pinneberg on 3855.0 kHz"},
        {"faxdwd7", 7878100, true, 3000, "modes=wefax,wefax=120/576,report=off", "DWD Pinneberg 7880.0",
         "Weather fax from DWD Pinneberg on 7880.0 kHz"},
        {"faxdwd13", 13880600, true, 3000, "modes=wefax,wefax=120/576,report=off", "DWD Pinneberg 13882.5",
         "Weather fax from DWD Pinneberg on 13882.5 kHz"},
        {"faxvmc2", 2626100, true, 3000, "modes=wefax,wefax=120/576,report=off", "VMC Charleville 2628.0",
         "Weather fax from VMC Charleville on 2628.0 kHz"},
        {"faxvmc5", 5098100, true, 3000, "modes=wefax,wefax=120/576,report=off", "VMC Charleville 5100.0",
         "Weather fax from VMC Charleville on 5100.0 kHz"},
        {"faxvmc11", 11028100, true, 3000, "modes=wefax,wefax=120/576,report=off", "VMC Charleville 11030.0",
         "Weather fax from VMC Charleville on 11030.0 kHz"},
        {"faxvmc13", 13918100, true, 3000, "modes=wefax,wefax=120/576,report=off", "VMC Charleville 13920.0",
         "Weather fax from VMC Charleville on 13920.0 kHz"},
        {"faxvmc20", 20467100, true, 3000, "modes=wefax,wefax=120/576,report=off", "VMC Charleville 20469.0",
         "Weather fax from VMC Charleville on 20469.0 kHz"},
        {"faxvmw5", 5753100, true, 3000, "modes=wefax,wefax=120/576,report=off", "VMW Wiluna 5755.0",
         "Weather fax from VMW Wiluna on 5755.0 kHz"},
        {"faxvmw7", 7533100, true, 3000, "modes=wefax,wefax=120/576,report=off", "VMW Wiluna 7535.0",
         "Weather fax from VMW Wiluna on 7535.0 kHz"},
        {"faxvmw10", 10553100, true, 3000, "modes=wefax,wefax=120/576,report=off", "VMW Wiluna 10555.0",
         "Weather fax from VMW Wiluna on 10555.0 kHz"},
        {"faxvmw15", 15613100, true, 3000, "modes=wefax,wefax=120/576,report=off", "VMW Wiluna 15615.0",
         "Weather fax from VMW Wiluna on 15615.0 kHz"},
        {"faxvmw18", 18058100, true, 3000, "modes=wefax,wefax=120/576,report=off", "VMW Wiluna 18060.0",
         "Weather fax from VMW Wiluna on 18060.0 kHz"},
        {"faxjmh3", 3620600, true, 3000, "modes=wefax,wefax=120/576,report=off", "JMH Tokyo 3622.5",
         "Weather fax from JMH Tokyo on 3622.5 kHz"},
        {"faxjmh7", 7793100, true, 3000, "modes=wefax,wefax=120/576,report=off", "JMH Tokyo 7795.0",
         "Weather fax from JMH Tokyo on 7795.0 kHz"},
        {"faxjmh13", 13986600, true, 3000, "modes=wefax,wefax=120/576,report=off", "JMH Tokyo 13988.5",
         "Weather fax from JMH Tokyo on 13988.5 kHz"},
        {"faxhll3", 3583100, true, 3000, "modes=wefax,wefax=120/576,report=off", "HLL2 Seoul 3585.0",
         "Weather fax from HLL2 Seoul on 3585.0 kHz"},
        {"faxhll5", 5855600, true, 3000, "modes=wefax,wefax=120/576,report=off", "HLL2 Seoul 5857.5",
         "Weather fax from HLL2 Seoul on 5857.5 kHz"},
        {"faxhll7", 7431600, true, 3000, "modes=wefax,wefax=120/576,report=off", "HLL2 Seoul 7433.5",
         "Weather fax from HLL2 Seoul on 7433.5 kHz"},
        {"faxhll9", 9163100, true, 3000, "modes=wefax,wefax=120/576,report=off", "HLL2 Seoul 9165.0",
         "Weather fax from HLL2 Seoul on 9165.0 kHz"},
        {"faxhll13", 13568100, true, 3000, "modes=wefax,wefax=120/576,report=off", "HLL2 Seoul 13570.0",
         "Weather fax from HLL2 Seoul on 13570.0 kHz"},
        {"faxhsw7", 7395000, true, 3000, "modes=wefax,wefax=120/576,report=off", "HSW64 Bangkok 7396.9",
         "Weather fax from HSW64 Bangkok, Thai Meteorological Department, carrier 7395.0 kHz (centre 7396.9), charts 0050 to 0620, 0700 to 1040, 1300, 1700 to 1740 and 2300 to 2340 UTC"},
        {"faxgya2", 2616600, true, 3000, "modes=wefax,wefax=120/576,report=off", "GYA Northwood 2618.5",
         "Weather fax from GYA Northwood on 2618.5 kHz"},
        {"faxgya4", 4608100, true, 3000, "modes=wefax,wefax=120/576,report=off", "GYA Northwood 4610.0",
         "Weather fax from GYA Northwood on 4610.0 kHz"},
        {"faxgya8", 8038100, true, 3000, "modes=wefax,wefax=120/576,report=off", "GYA Northwood 8040.0",
         "Weather fax from GYA Northwood on 8040.0 kHz"},
        {"faxgya11", 11084600, true, 3000, "modes=wefax,wefax=120/576,report=off", "GYA Northwood 11086.5",
         "Weather fax from GYA Northwood on 11086.5 kHz"},
        {"faxcbv4", 4226100, true, 3000, "modes=wefax,wefax=120/576,report=off", "CBV Valparaiso 4228.0",
         "Weather fax from CBV Valparaiso on 4228.0 kHz"},
        {"faxcbv8", 8675100, true, 3000, "modes=wefax,wefax=120/576,report=off", "CBV Valparaiso 8677.0",
         "Weather fax from CBV Valparaiso on 8677.0 kHz"},
        {"faxcbm4", 4320100, true, 3000, "modes=wefax,wefax=120/576,report=off", "CBM Punta Arenas 4322.0",
         "Weather fax from CBM Punta Arenas on 4322.0 kHz"},
        {"faxcbm8", 8694100, true, 3000, "modes=wefax,wefax=120/576,report=off", "CBM Punta Arenas 8696.0",
         "Weather fax from CBM Punta Arenas on 8696.0 kHz"},
        {"faxvco4", 4414100, true, 3000, "modes=wefax,wefax=120/576,report=off", "VCO Sydney NS 4416.0",
         "Weather fax from VCO Sydney NS on 4416.0 kHz"},
        {"faxvco6", 6913200, true, 3000, "modes=wefax,wefax=120/576,report=off", "VCO Sydney NS 6915.1",
         "Weather fax from VCO Sydney NS on 6915.1 kHz"},
        {"faxsvj4", 4481000, true, 3000, "modes=wefax,wefax=120/576,report=off", "SVJ4 Athens 4482.9",
         "Weather fax from SVJ4 Athens on 4482.9 kHz"},
        {"faxsvj8", 8105000, true, 3000, "modes=wefax,wefax=120/576,report=off", "SVJ4 Athens 8106.9",
         "Weather fax from SVJ4 Athens on 8106.9 kHz"},
        {"sstv20", 14230000, true, 3000, "modes=sstv,report=off", "SSTV 14230",
         "SSTV calling frequency on 20 m"},
        {"sstv15", 21340000, true, 3000, "modes=sstv,report=off", "SSTV 21340",
         "SSTV calling frequency on 15 m"},
        {"sstv10", 28680000, true, 3000, "modes=sstv,report=off", "SSTV 28680",
         "SSTV calling frequency on 10 m"},
        {"sstv40", 7171000, false, 3000, "modes=sstv,report=off", "SSTV 7171",
         "SSTV calling frequency on 40 m (lower sideband)"},
        {"cw20", 14046700, true, 1600, "modes=auto", "W1AW CW 20 m",
         "W1AW code practice and CW bulletins on 14047.5 kHz"},
        {"olw20", 14106500, true, 5000, "modes=auto,olivia=32/1000@1000+16/1000@1000+32/1000@2000+16/1000@2000,skip=rtty", "Olivia 20 m",
         "Olivia 32/1000 and 16/1000 centred on 14107.5 or 14108.5 kHz"},
        {"dig17", 18096500, true, 3400, "modes=auto,olivia=8/250@2500", "Digital 17 m",
         "PSK31 and Olivia 8/250 calls around 18099.0 kHz"},
        {"w1aw17", 18103000, true, 3500, "modes=auto,pairs=on", "W1AW 17 m",
         "W1AW digital bulletin near 18105.5 kHz"},
        {"cw17", 18076700, true, 1600, "modes=auto", "W1AW CW 17 m",
         "W1AW code practice and CW bulletins on 18077.5 kHz"},
        {"psk15", 21069500, true, 4200, "modes=auto,olivia=8/250@3000+8/250@3500", "PSK 15 m",
         "PSK31 from 21070.1 to 21073.0 kHz; Olivia 8/250 calls at 21072.5 or 21073.0"},
        {"cw15", 21066700, true, 1600, "modes=auto", "W1AW CW 15 m",
         "W1AW code practice and CW bulletins on 21067.5 kHz"},
        {"psk10", 28119500, true, 4200, "modes=auto,olivia=8/250@3000+8/250@3500", "PSK 10 m",
         "PSK31 from 28120.1 to 28123.0 kHz; Olivia 8/250 calls at 28122.5 or 28123.0"},
        {"bcn10a", 28254500, true, 1600, "modes=auto", "Beacon 10 m 28255.3",
         "10 m propagation beacon on 28255.3 kHz"},
        {"bcn10b", 28293700, true, 1600, "modes=auto", "Beacon 10 m 28294.5",
         "10 m propagation beacon on 28294.5 kHz"},
        {"cw40", 7046700, true, 1600, "modes=auto", "W1AW CW 40 m",
         "W1AW code practice and CW bulletins on 7047.5 kHz"},
        {"rtty40", 7083000, true, 5000, "modes=auto,pairs=on", "RTTY 40 m",
         "RTTY activity from 7083.0 to 7088.0 kHz"},
        {"dig30", 10141000, true, 5000, "modes=auto,olivia=8/250@2000+16/1000@3000", "Digital 30 m",
         "Olivia 8/250 and 16/1000 calls around 10143.0 and 10144.0 kHz"},
        {"dwd30", 10099300, true, 3000, "modes=auto,pairs=on", "DWD RTTY 30 m",
         "German weather service RTTY on 10100.8 kHz, 50 baud, all day"},
};

// The text after the four letters "band" in an id is the band's name as the options and
// known_band_of use it, so a new id has to keep that prefix. Zero scan limits mean that the whole
// band is covered; band10, for example, narrows 28.0 to 29.7 MHz down to 28.0 to 28.3 MHz.
const std::vector<AmateurBand> bands = {
    {"band160", "RTTY 160 m", 1800000, 2000000, 0, 0},
    {"band80", "RTTY 80 m", 3500000, 4000000, 0, 0},
    {"band40", "RTTY 40 m", 7000000, 7300000, 0, 0},
    {"band30", "RTTY 30 m", 10100000, 10150000, 0, 0},
    {"band20", "RTTY 20 m", 14000000, 14350000, 0, 0},
    {"band17", "RTTY 17 m", 18068000, 18168000, 0, 0},
    {"band15", "RTTY 15 m", 21000000, 21450000, 0, 0},
    {"band12", "RTTY 12 m", 24890000, 24990000, 0, 0},
    {"band10", "RTTY 10 m", 28000000, 29700000, 28000000, 28300000},
    {"band6", "RTTY 6 m", 50000000, 54000000, 50250000, 50650000},
};

// The ten modes in the order of the mode words, each word with its group.
const std::vector<std::pair<std::string, std::vector<SignalMode>>> word_groups = {
    {"cw", {SignalMode::CW}},
    {"psk31", {SignalMode::PSK31, SignalMode::QPSK31, SignalMode::PSK63}},
    {"rtty", {SignalMode::RTTY}},
    {"olivia", {SignalMode::OLIVIA}},
    {"vorq", {SignalMode::VORQ}},
    {"sstv", {SignalMode::SSTV}},
    {"wefax", {SignalMode::WEFAX}},
    {"msk144", {SignalMode::MSK144}},
};

// The modes that can be put on the skip list of an auto window. VORQ, SSTV, WEFAX and MSK144 are
// absent, so switching those off leaves auto windows unchanged and only affects windows with a
// fixed mode list.
const std::vector<SignalMode> detector_modes = {SignalMode::CW,    SignalMode::PSK31, SignalMode::QPSK31,
                                                SignalMode::PSK63, SignalMode::RTTY,  SignalMode::OLIVIA};

// Band names accepted by --known-band-modes. They must match the strings known_band_of returns,
// including 60, 2 and 70cm, which have no row in the scanner bands; a name spelled differently
// here would be accepted but never match a window.
const std::vector<std::string> band_names = {"160", "80", "60", "40", "30", "20", "17",
                                             "15",  "12", "10", "6",  "2",  "70cm"};

// Drops the space character only; tabs and other white space stay and make the later name
// comparison fail.
std::string without_blanks(const std::string& text) {
    std::string out;
    for (char c : text)
        if (c != ' ') out += c;
    return out;
}

// Keeps empty pieces: "a,,b" gives three pieces and "" gives one empty piece. Callers decide what
// an empty piece means: known_modes_off rejects it, while known_band_modes and fax_channels pass
// over it.
std::vector<std::string> split_commas(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto end = text.find(',', start);
        out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return out;
        start = end + 1;
    }
}

bool contains(const std::vector<SignalMode>& list, SignalMode mode) {
    return std::find(list.begin(), list.end(), mode) != list.end();
}

// std::to_string on a double would write 14069500.000000, so the value goes through an integer
// first. Any fraction of a hertz is cut off towards zero, not rounded.
std::string whole_number(double value) {
    return std::to_string(static_cast<long long>(std::trunc(value)));
}

}  // namespace

const std::vector<KnownChannel>& known_channels() { return table; }

const std::vector<AmateurBand>& amateur_bands() { return bands; }

// Linear, case-sensitive search. The pointer refers into the table itself and stays valid for the
// life of the program, and analysis_channel recognises such a pointer and reuses the parsed row.
const KnownChannel* known_channel(const std::string& id) {
    for (const auto& row : table)
        if (id == row.id) return &row;
    return nullptr;
}

const AmateurBand* amateur_band(const std::string& id) {
    for (const auto& band : bands)
        if (id == band.id) return &band;
    return nullptr;
}

bool builtin_window(const std::string& id) { return known_channel(id) || amateur_band(id); }

namespace {

// Rebuilds the full specification text, so built-in rows go through the ordinary channel parser.
// For psk20 the text is
// "id=psk20,frequency=14069500,modulation=USB,bandwidth=4200,modes=auto,olivia=8/250@3000+8/250@3500".
// The spec goes last because it holds further comma-separated fields of its own.
AnalysisChannel parse_row(const KnownChannel& row) {
    return parse_analysis_channel(std::string("id=") + row.id + ",frequency=" + whole_number(row.dial) +
                                  ",modulation=" + (row.usb ? "USB" : "LSB") +
                                  ",bandwidth=" + whole_number(row.bandwidth) + "," + row.spec);
}

// The table's rows, read once: the planner asks for them on every verdict it makes.
const std::vector<AnalysisChannel>& parsed_table() {
    // The function-local static is filled by the first caller, even with several threads, and
    // after the table has been constructed as long as nobody calls this during static
    // initialisation. If a row fails to parse, the exception leaves the static unset and the next
    // call tries again.
    static const std::vector<AnalysisChannel> parsed = [] {
        std::vector<AnalysisChannel> rows;
        rows.reserve(table.size());
        // Exactly one entry is added per table row, in the same order. analysis_channel and
        // known_channels_in both use a table index on this vector, so skipping a row here would
        // shift every later one.
        for (const auto& r : table) rows.push_back(parse_row(r));
        return rows;
    }();
    return parsed;
}

}  // namespace

// A row that lives inside the table is identified by its address, and its offset from the start
// picks the parsed entry. A KnownChannel held elsewhere, such as a copy, is parsed afresh. Either
// way the caller gets its own channel and can change it without touching the shared rows.
AnalysisChannel analysis_channel(const KnownChannel& row) {
    if (&row >= table.data() && &row < table.data() + table.size())
        return parsed_table()[static_cast<std::size_t>(&row - table.data())];
    return parse_row(row);
}

// Both edges count as inside the band. A dial of 14230000 falls within band20 and gives "20" once
// the prefix is cut; 8502000 lies in no band and gives an empty string.
std::string known_band_of(double frequency) {
    for (const auto& band : bands)
        if (frequency >= band.lo && frequency <= band.hi) return std::string(band.id).substr(4);
    // These three bands have no scanner row, so their limits are written out here.
    if (frequency >= 5250000 && frequency <= 5450000) return "60";
    if (frequency >= 144000000 && frequency <= 148000000) return "2";
    if (frequency >= 420000000 && frequency <= 450000000) return "70cm";
    return {};
}

bool known_fax_window(const AnalysisChannel& channel) {
    const auto& s = channel.selection;
    // The empty check matters because all_of is true for an empty list, which would make a window
    // without modes count as weather fax.
    if (s.auto_modes || s.modes.empty()) return false;
    return std::all_of(s.modes.begin(), s.modes.end(), [](SignalMode m) { return m == SignalMode::WEFAX; });
}

// A window with modes=vorq or modes=msk144 returns true even when `requested` is false. Auto
// windows, empty mode lists and lists containing any other mode follow `requested`.
bool known_window_reports(const AnalysisChannel& channel, bool requested) {
    const auto& s = channel.selection;
    if (!s.auto_modes && !s.modes.empty() &&
        std::all_of(s.modes.begin(), s.modes.end(),
                    [](SignalMode m) { return m == SignalMode::VORQ || m == SignalMode::MSK144; }))
        return true;
    return requested;
}

const std::vector<std::string>& known_mode_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const auto& [word, group] : word_groups) out.push_back(word);
        return out;
    }();
    return names;
}

// Reads the words that stay on and returns the complement. "cw,rtty" gives PSK31, QPSK31, PSK63,
// OLIVIA, VORQ, SSTV, WEFAX and MSK144, since the word psk31 stands for three modes. "all" gives
// an empty list and "none" gives all ten modes. Case and spaces do not matter and a repeated word
// is harmless, but empty text, a trailing comma, or "all" mixed with other words throws.
std::vector<SignalMode> known_modes_off(const std::string& text) {
    std::string t = ascii_lower(without_blanks(text));
    if (t == "all") return {};
    std::vector<std::string> on;
    if (t != "none") {
        for (const auto& piece : split_commas(t)) {
            auto it = std::find_if(word_groups.begin(), word_groups.end(),
                                   [&](const auto& g) { return g.first == piece; });
            if (it == word_groups.end())
                fail("--known-modes takes all, none or a comma list of cw, psk31, rtty, olivia, vorq, sstv, wefax, "
                     "msk144");
            on.push_back(piece);
        }
    }
    std::vector<SignalMode> off;
    for (const auto& [word, group] : word_groups)
        if (std::find(on.begin(), on.end(), word) == on.end())
            off.insert(off.end(), group.begin(), group.end());
    return off;
}

// Replaces any earlier per-band choice. The flag and the cleared map are written before parsing,
// so a throw leaves the selection partly filled. Empty text still sets the flag, and with no band
// listed no window outside the weather-fax group runs.
void known_band_modes(KnownSelection& selection, const std::string& text) {
    selection.band_modes_set = true;
    selection.band_modes.clear();
    std::string t = without_blanks(text);
    if (t.empty()) return;
    for (const auto& piece : split_commas(t)) {
        if (piece.empty()) continue;
        auto colon = piece.find(':');
        if (colon == std::string::npos)
            fail("--known-band-modes entries are BAND:MODE+MODE (a band with no mode is BAND:): " + piece);
        // Accepts "20m" as well as "20" by dropping a final m. The name 70cm also ends in m and
        // must keep it, or it would no longer be found in band_names. The size test comes first,
        // so back() is not called on an empty name.
        std::string band = ascii_lower(piece.substr(0, colon));
        if (band.size() > 1 && band.back() == 'm' && band != "70cm") band.pop_back();
        if (std::find(band_names.begin(), band_names.end(), band) == band_names.end())
            fail("--known-band-modes: unknown band in " + piece);
        // Checked after the name is normalised, so "20:cw,20m:rtty" is refused as a duplicate
        // instead of the second entry replacing the first.
        if (selection.band_modes.count(band)) fail("--known-band-modes lists a band twice: " + band);
        std::string modes = piece.substr(colon + 1);
        // Plus signs become commas so that known_modes_off can read the list: "20:cw+psk31" passes
        // on "cw,psk31". That parser rejects empty text, so "20:" is turned into "none" and stores
        // all ten modes as off.
        std::replace(modes.begin(), modes.end(), '+', ',');
        if (modes.empty()) modes = "none";
        selection.band_modes[band] = known_modes_off(modes);
    }
}

// Replaces any earlier fax choice. Setting the flag with an empty list, from "" or "none", turns
// every weather-fax window off, which differs from never giving the option. Ids are compared as
// typed, without lowering the case, and a repeated id is stored once.
void fax_channels(KnownSelection& selection, const std::string& text) {
    selection.fax_set = true;
    selection.fax_windows.clear();
    std::string t = without_blanks(text);
    if (t.empty() || t == "none") return;
    for (const auto& piece : split_commas(t)) {
        if (piece.empty()) continue;
        const KnownChannel* row = known_channel(piece);
        // The null test has to come first, because the second half dereferences the row. A known
        // id of another kind, such as sstv20, is refused too, since its modes are not WEFAX.
        if (!row || !known_fax_window(analysis_channel(*row)))
            fail("--fax-channels: not a weather fax window: " + piece);
        if (std::find(selection.fax_windows.begin(), selection.fax_windows.end(), piece) ==
            selection.fax_windows.end())
            selection.fax_windows.push_back(piece);
    }
}

// Once per-band modes are given they replace modes_off entirely: a band that is not listed counts
// as off, and a listed one is on unless RTTY is among its stored off modes. `band` is the bare
// name, such as "20", not the id band20.
bool known_rtty_on(const KnownSelection& selection, const std::string& band) {
    if (selection.band_modes_set) {
        auto it = selection.band_modes.find(band);
        return it != selection.band_modes.end() && !contains(it->second, SignalMode::RTTY);
    }
    return !contains(selection.modes_off, SignalMode::RTTY);
}

// Each row passes a cheap fit test, then the selection, then full validation, and any stage can
// drop it. Only accepted rows count towards `limit`, and a limit of 0 returns an empty list.
std::vector<AnalysisChannel> known_channels_in(double center, double sample_rate, std::size_t limit,
                                               const KnownSelection& selection) {
    std::vector<AnalysisChannel> result;
    const auto& parsed = parsed_table();
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (result.size() >= limit) break;
        const auto& row = table[i];
        // Most rows lie outside any one capture: passed over before they are copied.
        if (parsed[i].enabled && !fits_in_capture(analysis_passband(parsed[i]), center, sample_rate)) continue;
        // Copied because the steps below edit the mode selection, and the parsed rows are shared
        // by later calls.
        AnalysisChannel channel = parsed[i];
        std::vector<SignalMode> off = selection.modes_off;
        // Fax windows answer to the fax list and the other windows to the per-band modes, so a
        // band setting never affects a fax window. Without either option both kinds use modes_off.
        if (known_fax_window(channel)) {
            if (selection.fax_set) {
                const auto& listed = selection.fax_windows;
                if (std::find(listed.begin(), listed.end(), row.id) == listed.end()) continue;
                // Naming a fax window outranks the general mode switch: with WEFAX in modes_off
                // and faxdwd7 listed, faxdwd7 still runs. Without this step its only mode would be
                // removed below and the row dropped.
                off.erase(std::remove(off.begin(), off.end(), SignalMode::WEFAX), off.end());
            }
        } else if (selection.band_modes_set) {
            // A dial outside the named bands looks up the empty string, a name known_band_modes
            // does not store, so such a window is left out when per-band modes are set.
            auto it = selection.band_modes.find(known_band_of(row.dial));
            if (it == selection.band_modes.end()) continue;
            off = it->second;
        }
        if (!off.empty()) {
            auto& s = channel.selection;
            if (s.auto_modes) {
                // An auto window has no list of modes to shorten, so unwanted modes are added to
                // its skip list. The second test avoids duplicates where the spec already skips
                // one, as olw20 does with RTTY.
                for (SignalMode mode : detector_modes)
                    if (contains(off, mode) && !contains(s.skip, mode)) s.skip.push_back(mode);
                // The Olivia settings from the spec are held apart from the skip list and have to
                // be emptied as well, or they would remain in a window that should not receive
                // Olivia.
                if (contains(off, SignalMode::OLIVIA)) s.olivia.clear();
                bool all_skipped = std::all_of(detector_modes.begin(), detector_modes.end(),
                                               [&](SignalMode m) { return contains(s.skip, m); });
                // With all six detector modes skipped and no Olivia settings left the window has
                // nothing to look for, so it does not use up a place within the limit.
                if (all_skipped && s.olivia.empty()) continue;
            } else {
                // A fixed window keeps its remaining modes in their original order. A vorq window
                // with VORQ off ends up with none and is dropped.
                std::vector<SignalMode> kept;
                for (SignalMode mode : s.modes)
                    if (!contains(off, mode)) kept.push_back(mode);
                if (kept.empty()) continue;
                s.modes = kept;
            }
        }
        try {
            // Runs last so that it judges the channel as edited above. A throw means this window
            // cannot run in this capture; the loop carries on with the next row instead of failing
            // the whole request.
            validate_analysis_capture(channel, center, sample_rate);
        } catch (const std::exception&) {
            continue;
        }
        result.push_back(std::move(channel));
    }
    return result;
}

std::vector<AnalysisChannel> known_channels_in(double center, double sample_rate, std::size_t limit,
                                               const std::vector<SignalMode>& modes_off) {
    // Both option flags stay false here, so modes_off applies to fax windows and to every band
    // alike.
    KnownSelection selection;
    selection.modes_off = modes_off;
    return known_channels_in(center, sample_rate, limit, selection);
}

}  // namespace sig
