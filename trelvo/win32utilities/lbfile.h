// File object of the text library. It holds nothing: the functions that take
// one work with a CISFastFile of their own.
#pragma once

class CLBFile {};
