// The USB host-controller and hub I/O controls of the stand-in and the byte layouts they carry
// (packed, as the system lays them out). The requests go to the system model's ioControl like
// every other control code.
#pragma once

#include "winsys/windows.h"

namespace win {

constexpr DWORD FILE_DEVICE_USB = 0x22;
constexpr DWORD usbControl(DWORD function) { return FILE_DEVICE_USB << 16 | function << 2; }

// On a host controller.
constexpr DWORD IOCTL_GET_HCD_DRIVERKEY_NAME = usbControl(265);
constexpr DWORD IOCTL_USB_GET_ROOT_HUB_NAME = usbControl(258);
// On a hub.
constexpr DWORD IOCTL_USB_GET_NODE_INFORMATION = usbControl(258);
constexpr DWORD IOCTL_USB_GET_NODE_CONNECTION_INFORMATION = usbControl(259);
constexpr DWORD IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION = usbControl(260);
constexpr DWORD IOCTL_USB_GET_NODE_CONNECTION_NAME = usbControl(261);

// The class of host-controller interfaces.
inline constexpr GUID GUID_DEVINTERFACE_USB_HOST_CONTROLLER{
    0x3ABF6F2D, 0x71C4, 0x462A, {0x8A, 0x92, 0x1E, 0x68, 0x61, 0xE6, 0xAF, 0x27}};

constexpr BYTE USB_DEVICE_DESCRIPTOR_TYPE = 1;
constexpr BYTE USB_CONFIGURATION_DESCRIPTOR_TYPE = 2;
constexpr BYTE USB_STRING_DESCRIPTOR_TYPE = 3;
constexpr BYTE USB_INTERFACE_DESCRIPTOR_TYPE = 4;
constexpr ULONG DeviceConnected = 1;

#pragma pack(push, 1)
// Names come back as UTF-16 after their length; a first call with the bare record gives the size.
struct USB_HCD_DRIVERKEY_NAME {
  ULONG ActualLength;
  WCHAR DriverKeyName[1];
};
struct USB_ROOT_HUB_NAME {
  ULONG ActualLength;
  WCHAR RootHubName[1];
};
struct USB_NODE_CONNECTION_NAME {
  ULONG ConnectionIndex;
  ULONG ActualLength;
  WCHAR NodeName[1];
};

struct USB_HUB_DESCRIPTOR {
  UCHAR bDescriptorLength;
  UCHAR bDescriptorType;
  UCHAR bNumberOfPorts;
  USHORT wHubCharacteristics;
  UCHAR bPowerOnToPowerGood;
  UCHAR bHubControlCurrent;
  UCHAR bRemoveAndPowerMask[64];
};
struct USB_NODE_INFORMATION {
  ULONG NodeType;  // 0 hub
  USB_HUB_DESCRIPTOR HubDescriptor;
  UCHAR HubIsBusPowered;
};

struct USB_DEVICE_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  USHORT bcdUSB;
  UCHAR bDeviceClass;
  UCHAR bDeviceSubClass;
  UCHAR bDeviceProtocol;
  UCHAR bMaxPacketSize0;
  USHORT idVendor;
  USHORT idProduct;
  USHORT bcdDevice;
  UCHAR iManufacturer;
  UCHAR iProduct;
  UCHAR iSerialNumber;
  UCHAR bNumConfigurations;
};
struct USB_ENDPOINT_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  UCHAR bEndpointAddress;
  UCHAR bmAttributes;
  USHORT wMaxPacketSize;
  UCHAR bInterval;
};
struct USB_PIPE_INFO {
  USB_ENDPOINT_DESCRIPTOR EndpointDescriptor;
  ULONG ScheduleOffset;
};
// 365 bytes with room for 30 pipes.
struct USB_NODE_CONNECTION_INFORMATION {
  ULONG ConnectionIndex;
  USB_DEVICE_DESCRIPTOR DeviceDescriptor;
  UCHAR CurrentConfigurationValue;
  UCHAR LowSpeed;
  UCHAR DeviceIsHub;
  USHORT DeviceAddress;
  ULONG NumberOfOpenPipes;
  ULONG ConnectionStatus;
  USB_PIPE_INFO PipeList[30];
};

struct USB_CONFIGURATION_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  USHORT wTotalLength;
  UCHAR bNumInterfaces;
  UCHAR bConfigurationValue;
  UCHAR iConfiguration;
  UCHAR bmAttributes;
  UCHAR MaxPower;
};
struct USB_INTERFACE_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  UCHAR bInterfaceNumber;
  UCHAR bAlternateSetting;
  UCHAR bNumEndpoints;
  UCHAR bInterfaceClass;
  UCHAR bInterfaceSubClass;
  UCHAR bInterfaceProtocol;
  UCHAR iInterface;
};

// A descriptor request to the device on a hub port; the descriptor follows the record.
struct USB_DESCRIPTOR_REQUEST {
  ULONG ConnectionIndex;
  struct {
    UCHAR bmRequest;
    UCHAR bRequest;
    USHORT wValue;  // descriptor type << 8 | index
    USHORT wIndex;  // language of a string descriptor
    USHORT wLength;
  } SetupPacket;
  UCHAR Data[1];
};
#pragma pack(pop)

static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18);
static_assert(sizeof(USB_NODE_CONNECTION_INFORMATION) == 365);
static_assert(offsetof(USB_DESCRIPTOR_REQUEST, Data) == 12);

}  // namespace win
