#pragma once
// Resource identifiers of the Q5 Programmer, shared by its .rc file and the code.
#define IDS_APP_TITLE 103
#define IDI_Q5PROGRAMMER 108
#define IDI_SMALL 109
#define IDD_PROGRESS 129
#define IDC_PROGRESS 1000
#define IDC_STATUS (-1)

// The text of string 103.
#define Q5_APP_TITLE_TEXT "Q5 Programmer"
