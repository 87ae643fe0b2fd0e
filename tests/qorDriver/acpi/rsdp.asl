/*
 * The ACPI 1.0 root pointer of the test host: it names the RSDT the test
 * places at physical address 0x80000.
 */
[0008]                          Signature : "RSD PTR "
[0001]                           Checksum : 00
[0006]                             Oem ID : "PELQAR"
[0001]                           Revision : 00
[0004]                       RSDT Address : 00080000
