/*
 * Checks the text rules that tie a USB instance id to a supported receiver and to a port. One id
 * string goes through target_of, which judges its vendor, product and interface parts, and through
 * sysfs_name_of, which takes out the port path behind the last backslash. instance_id builds such
 * a string, and the last test runs its result back through both. Descriptions are compared word
 * for word.
 */
#include <gtest/gtest.h>

#include "engine/radio/usb/usb_targets.hpp"

using usb_binder::Target;
using usb_binder::target_of;

TEST(UsbTargets, ReceiversAreToldByTheirIds) {
    struct Case {
        const char* id;
        bool target;
        const char* description;
        bool rtl;
    } cases[] = {
        {"USB\\VID_04B4&PID_00F3\\2-1", true, "RX-888 in its start-up state (04b4:00f3)", false},
        {"usb\\vid_04b4&pid_00f1\\2-1", true, "RX-888 running its firmware (04b4:00f1)", false},
        // Interfaces of a composite device are never RX-888s.
        {"USB\\VID_04B4&PID_00F1&MI_00\\2-1", false, "", false},
        {"USB\\VID_0BDA&PID_2838\\1-1.2", true, "RTL-SDR (0bda:2838)", true},
        {"USB\\VID_0BDA&PID_2838&MI_00\\1-1.2", true, "RTL-SDR (0bda:2838, interface 0)", true},
        {"USB\\VID_0BDA&PID_2838&MI_01\\1-1.2", false, "", false},
        {"USB\\VID_1234&PID_5678\\1-1", false, "", false},
        {"USB\\VID_&PID_2838\\1-1", false, "", false},
        {"HID\\VID_0BDA&PID_2838\\1-1", false, "", false},
        {" USB\\VID_04B4&PID_00F3\\2-1", false, "", false},
    };
    for (const auto& c : cases) {
        // A fresh Target for each id, so nothing from an earlier match can stand in for a missing
        // one.
        Target t;
        EXPECT_EQ(target_of(c.id, t), c.target) << c.id;
        // The id is stored even when the device is refused; the description and the rtl flag count
        // for targets only.
        EXPECT_EQ(t.instance_id, c.id);
        if (c.target) {
            EXPECT_EQ(t.description, c.description) << c.id;
            EXPECT_EQ(t.rtl, c.rtl) << c.id;
        }
    }
}

TEST(UsbTargets, OnlyPlainPortPathsNameADevice) {
    EXPECT_EQ(usb_binder::sysfs_name_of("USB\\VID_04B4&PID_00F3\\2-1.4"), "2-1.4");
    EXPECT_EQ(usb_binder::sysfs_name_of("USB\\VID_04B4&PID_00F3\\10-3"), "10-3");
    // A port path is a number, a dash and dot-separated numbers. Parent steps, a root hub's name,
    // an empty number or no path at all give an empty name.
    for (const char* bad : {"USB\\VID_04B4&PID_00F3\\..", "USB\\VID_04B4&PID_00F3\\2-1/../..", "USB\\VID_04B4&PID_00F3\\usb2",
                            "USB\\VID_04B4&PID_00F3\\2-", "USB\\VID_04B4&PID_00F3\\2-1..3", "USB\\VID_04B4&PID_00F3\\2-1.",
                            "USB\\VID_04B4&PID_00F3"})
        EXPECT_EQ(usb_binder::sysfs_name_of(bad), "") << bad;
}

TEST(UsbTargets, TheRtlListIsBuiltIn) {
    EXPECT_TRUE(usb_binder::rtl_sdr_id(0x0bda, 0x2832));
    EXPECT_TRUE(usb_binder::rtl_sdr_id(0x1f4d, 0xd803));
    EXPECT_FALSE(usb_binder::rtl_sdr_id(0x04b4, 0x00f1));
}

TEST(UsbTargets, IdsMadeForAPortNameThatPort) {
    const std::string id = usb_binder::instance_id(0x04b4, 0x00f3, "2-1.4");
    EXPECT_EQ(id, "USB\\VID_04B4&PID_00F3\\2-1.4");
    Target t;
    EXPECT_TRUE(target_of(id, t));
    EXPECT_EQ(usb_binder::sysfs_name_of(id), "2-1.4");
}
