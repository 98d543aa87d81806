# Instructions whose lengths the decoder must match in 32-bit mode.
        .intel_syntax noprefix
        .code32
        .text
        in al, dx
        in eax, dx
        out dx, ax
        in al, 0x70
        out 0x80, eax
        insb
        insd
        outsw
        rep outsb
        addr16 rep insw
        mov eax, [0x12345678]
        mov eax, [ebx + ecx*4 + 8]
        mov eax, [ebp]
        mov eax, [esp]
        mov eax, [bx + si + 0x10]
        mov ax, [bp]
        mov ax, [bx + di + 0x1234]
        mov eax, ds:[0x1234]
        mov al, [0x12345678]
        addr16 mov al, ds:[0x1234]
        mov [0x12345678], eax
        mov eax, 0x12345678
        mov ax, 0x1234
        mov word ptr [eax], 0x1234
        movsb
        movsd
        rep movsw
        cpuid
        rdtsc
        rdtscp
        rdmsr
        wrmsr
        vmmcall
        monitor
        mwait
        wbinvd
        inc eax
        dec ecx
        push eax
        pusha
        popa
        push 0x12
        push 0x12345678
        pushw 0x1234
        .byte 0x0f, 0x22, 0xa3
        .byte 0x0f, 0x21, 0x44
        push es
        pop ds
        les eax, [esi]
        lds eax, [ebx + 4]
        bound eax, [ecx]
        call 0x1234:0x12345678
        jmp 0x1234:0x5678
        data16 call 0x1234:0x5678
        call .+0x100
        jmp .+0x10
        enter 0x10, 1
        ret 4
        aam
        aad 0x10
        daa
        into
        arpl [eax], cx
        lea eax, [eax + eax*2]
        imul eax, [ebx], 0x100
        test byte ptr [eax], 1
        add eax, 0x12345678
        add ax, 0x1234
        vaddps ymm0, ymm1, ymm2
        vpshufd xmm0, xmm1, 1
        vaddps zmm0, zmm1, zmm2
        movaps xmm0, [eax]
        pshufd xmm0, xmm1, 1
        fld dword ptr [eax]
        mov ax, [si]
        mov eax, [bx + 0x12]
        lea ax, [bp + di + 0x1234]
        mov word ptr [bx], 0x1234
        mov dword ptr [bp + si], 0x12345678
        addr16 movsb
        addr16 rep stosd
        lock add dword ptr fs:[eax], 1
        xchg ax, cx
        cmpxchg8b [edi]
        vpermq ymm0, ymm1, 0x4e
        andn eax, ebx, [ecx]
        vpternlogd zmm0, zmm1, [eax + 0x40], 0x11
        kmovw k1, [eax]
        shld eax, ecx, 3
        jmp dword ptr [eax*4 + 0x1000]
        hlt
